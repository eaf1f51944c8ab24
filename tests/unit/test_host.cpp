// Exported entry points: directory, identification texts, what each call
// leaves untouched, and WEP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "acqdrv.h"
#include "fakes/library_state.h"
#include "link/settings.h"
#include "link/fpu.h"

namespace acqdrv {
namespace {

using fake::Fake;

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ResetLibraryState();
        PortId = 1;
    }
};

// The order of the rows is part of the contract, since callers may pick entries by index, as
// CallingThroughTheDirectory does with 4, 12 and 13.
TEST_F(HostTest, DirectoryRowsPairSignaturesWithEntryPoints) {
    struct Row {
        const char* text;
        void* entry;
    };
    const Row rows[] = {
        {"PURE PASCAL int EA(int)", reinterpret_cast<void*>(&::EA)},
        {"PURE PASCAL asciiz NEA(int)", reinterpret_cast<void*>(&::NEA)},
        {"PURE PASCAL double EAD(int)", reinterpret_cast<void*>(&::EAD)},
        {"PURE PASCAL asciiz NEAD(int)", reinterpret_cast<void*>(&::NEAD)},
        {"PURE PASCAL int SA(int,int)", reinterpret_cast<void*>(&::SA)},
        {"PURE PASCAL asciiz NSA(int)", reinterpret_cast<void*>(&::NSA)},
        {"PURE PASCAL double SAD(int,double)", reinterpret_cast<void*>(&::SAD)},
        {"PURE PASCAL asciiz NSAD(int)", reinterpret_cast<void*>(&::NSAD)},
        {"PURE PASCAL int EB(int)", reinterpret_cast<void*>(&::EB)},
        {"PURE PASCAL asciiz NEB(int)", reinterpret_cast<void*>(&::NEB)},
        {"PURE PASCAL INT SB(int,int)", reinterpret_cast<void*>(&::SB)},
        {"PURE PASCAL asciiz NSB(int)", reinterpret_cast<void*>(&::NSB)},
        {"PURE PASCAL asciiz Detail()", reinterpret_cast<void*>(&::DETAIL)},
        {"PURE PASCAL asciiz Titre()", reinterpret_cast<void*>(&::TITRE)},
        {"PURE PASCAL INT RSA(INT)", reinterpret_cast<void*>(&::RSA)},
        {"PURE PASCAL DOUBLE RSAD(INT)", reinterpret_cast<void*>(&::RSAD)},
        {"PURE PASCAL int RSB(INT)", reinterpret_cast<void*>(&::RSB)},
    };
    // This must come before the call below, which fills the table.
    EXPECT_EQ(DirectoryTable[0].text, nullptr) << "zero until the first request";
    AcqdrvDirectoryEntry* table = DLLFUNCTIONDIRECTORY(0);
    ASSERT_EQ(static_cast<void*>(table), static_cast<void*>(DirectoryTable));
    // DIRECTORY_ROWS drives the index into rows, so a signature added to the library needs a row
    // here at the same position, or the loop would read past the array.
    for (std::size_t k = 0; k < DIRECTORY_ROWS; ++k) {
        SCOPED_TRACE(rows[k].text);
        EXPECT_STREQ(table[k].signature, rows[k].text);
        EXPECT_EQ(table[k].entry, rows[k].entry);
        // Addresses are compared here, not characters: the entry has to point into SignatureCopies
        // and not at the constant text.
        EXPECT_EQ(table[k].signature, SignatureCopies[k]) << "points at its copy";
        EXPECT_NE(table[k].signature, SignatureTexts[k]);
        if (k > 0) {
            // Signatures sit in slots of 101 bytes whatever their length, so the text of row 3
            // starts 303 bytes after that of row 0.
            EXPECT_EQ(table[k].signature - table[k - 1].signature, 101);
        }
    }
    // An all-null row follows the 17 filled ones and marks the end of the table.
    EXPECT_EQ(table[17].signature, nullptr);
    EXPECT_EQ(table[17].entry, nullptr);
}

TEST_F(HostTest, DirectoryIsTheSameWhateverTheArgumentAndRestoresAlteredTexts) {
    AcqdrvDirectoryEntry* first = DLLFUNCTIONDIRECTORY(0);
    // The snapshot holds the table's pointers, not the characters they lead to. Damage to the
    // texts is therefore checked separately with the string comparisons at the end.
    unsigned char before[sizeof DirectoryTable];
    std::memcpy(before, DirectoryTable, sizeof before);
    // Index 12 is the "d" of "double" in the EAD signature. The next line empties the RSB
    // signature by putting the terminator first.
    SignatureCopies[2][12] = '#';
    SignatureCopies[16][0] = '\0';
    AcqdrvDirectoryEntry* second = DLLFUNCTIONDIRECTORY(-32768);
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::memcmp(before, DirectoryTable, sizeof before), 0);
    EXPECT_STREQ(second[2].signature, "PURE PASCAL double EAD(int)");
    EXPECT_STREQ(second[16].signature, "PURE PASCAL int RSB(INT)");
}

TEST_F(HostTest, CallingThroughTheDirectory) {
    AcqdrvDirectoryEntry* table = DLLFUNCTIONDIRECTORY(7);
    // Each cast has to repeat the exact type of the entry point, because the table keeps only an
    // untyped address.
    auto titre = reinterpret_cast<const char* (*)()>(table[13].entry);
    auto detail = reinterpret_cast<const char* (*)()>(table[12].entry);
    EXPECT_STREQ(titre(), "Orphy GTS, Com2:");
    // The literal is split after \xE9 because a hexadecimal escape takes in every hex digit that
    // follows, and the "ce" of the next word would be read as part of it.
    EXPECT_STREQ(detail(), "DLL pour Orphy GTS en Com2:, par Vanterel, le 15 d\xE9" "cembre 99");
    auto sa = reinterpret_cast<int16_t (*)(int16_t, int16_t)>(table[4].entry);
    EXPECT_EQ(sa(0, 100), 100);
    EXPECT_EQ(Fake().written, "XSA 100\r");
}

TEST_F(HostTest, IdentificationTextsAreFixedAndSendNothing) {
    const char* d = DETAIL();
    const char* t = TITRE();
    EXPECT_EQ(DETAIL(), d);
    EXPECT_EQ(TITRE(), t);
    // The cast matters where char is signed: there the byte 0xE9 would compare as -23.
    EXPECT_EQ(static_cast<unsigned char>(d[50]), 0xE9) << "Windows-1252 e acute";
    EXPECT_EQ(std::strlen(d), 60u);
    EXPECT_EQ(Fake().events.size(), 0u);
}

TEST_F(HostTest, NameSurvivesCallsThatDoNotWriteIt) {
    const char* name = NEAD(4);
    // NEAD returns a pointer into a buffer that later calls may rewrite, so the text itself is
    // copied for the comparisons.
    const std::string copy = name;
    double volts = 1.0;
    SA(0, 50);
    SAD(0, 1.0);
    PSAD(0, &volts);
    SB(1, 1);
    RSA(0);
    RSAD(0);
    RSB(1);
    NSA(0);
    NSAD(0);
    DETAIL();
    TITRE();
    DLLFUNCTIONDIRECTORY(0);
    EXPECT_EQ(std::string(name), copy);
    EAD(4);  // a reading reuses the buffer
    EXPECT_NE(std::string(name), copy);
}

#if ACQDRV_X87_EXTENDED
// Entry points compute at 64-bit precision rounding to nearest whatever the
// caller's control word, and give the caller its word back.
TEST_F(HostTest, ResultsDoNotDependOnTheCallersControlWord) {
    Fake().onWrite = [](const std::string& bytes) {
        if (bytes == "XEA 4\r") Fake().Reply("1\r", Fake().now);
    };
    // One and a half output steps lies on the border between raw 1 and 2, where a small change in
    // precision or rounding direction would show in RSA.
    const double halfStep = 1.5 * 5 / 255;
    const double reading = ::EAD(4);
    ::SAD(0, halfStep);
    const int16_t raw = ::RSA(0);
    EXPECT_EQ(raw, 1);
    // All three words select 53-bit precision; they round to nearest, up and toward zero in that
    // order.
    for (uint16_t word : {uint16_t{0x027F}, uint16_t{0x0A7F}, uint16_t{0x0E7F}}) {
        SCOPED_TRACE(word);
        const uint16_t saved = fpu::ReadControlWord();
        fpu::WriteControlWord(word);
        const double r = ::EAD(4);
        ::SAD(0, halfStep);
        const int16_t back = ::RSA(0);
        const uint16_t after = fpu::ReadControlWord();
        // The process gets its own word back before the checks, so the test framework does not run
        // under the altered one.
        fpu::WriteControlWord(saved);
        EXPECT_EQ(r, reading);
        EXPECT_EQ(back, raw);
        EXPECT_EQ(after, word);
    }
}
#endif

TEST_F(HostTest, WepRunsTheExitChainOnceAndReturnsOne) {
    RuntimeStartup();
    LibraryStartup();
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(Fake().closeCount, 1);
    // A second call with another argument still returns 1, but must not close the port again.
    EXPECT_EQ(WEP(-5), 1);
    EXPECT_EQ(Fake().closeCount, 1) << "the port is closed exactly once";
}

}  // namespace
}  // namespace acqdrv
