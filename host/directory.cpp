// The function directory: signature texts copied afresh at every request,
// paired with the exported entry points.
#include "host/directory.h"

#include <cstring>

#include "acqdrv.h"

namespace acqdrv {

DirectoryEntry DirectoryTable[DIRECTORY_ROWS + 1] = {};
char SignatureCopies[DIRECTORY_ROWS][SIGNATURE_AREA_SIZE] = {};

// SA returns an integer, and says so: a host that built its call from a
// real result would read a value that was never returned.
const char* const SignatureTexts[DIRECTORY_ROWS] = {
    "PURE PASCAL int EA(int)",
    "PURE PASCAL asciiz NEA(int)",
    "PURE PASCAL double EAD(int)",
    "PURE PASCAL asciiz NEAD(int)",
    "PURE PASCAL int SA(int,int)",
    "PURE PASCAL asciiz NSA(int)",
    "PURE PASCAL double SAD(int,double)",
    "PURE PASCAL asciiz NSAD(int)",
    "PURE PASCAL int EB(int)",
    "PURE PASCAL asciiz NEB(int)",
    "PURE PASCAL INT SB(int,int)",
    "PURE PASCAL asciiz NSB(int)",
    "PURE PASCAL asciiz Detail()",
    "PURE PASCAL asciiz Titre()",
    "PURE PASCAL INT RSA(INT)",
    "PURE PASCAL DOUBLE RSAD(INT)",
    "PURE PASCAL int RSB(INT)",
};

namespace {

template <typename F>
void* EntryAddress(F* function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

DirectoryEntry* FillDirectory() {
    void* const entries[DIRECTORY_ROWS] = {
        EntryAddress(&::EA),   EntryAddress(&::NEA),  EntryAddress(&::EAD),    EntryAddress(&::NEAD),
        EntryAddress(&::SA),   EntryAddress(&::NSA),  EntryAddress(&::SAD),    EntryAddress(&::NSAD),
        EntryAddress(&::EB),   EntryAddress(&::NEB),  EntryAddress(&::SB),     EntryAddress(&::NSB),
        EntryAddress(&::DETAIL), EntryAddress(&::TITRE), EntryAddress(&::RSA), EntryAddress(&::RSAD),
        EntryAddress(&::RSB),
    };
    for (std::size_t k = 0; k < DIRECTORY_ROWS; ++k) {
        // the host gets a copy it may alter; the next request restores it
        std::strncpy(SignatureCopies[k], SignatureTexts[k], SIGNATURE_AREA_SIZE - 1);
        SignatureCopies[k][SIGNATURE_AREA_SIZE - 1] = '\0';
        DirectoryTable[k].text = SignatureCopies[k];
        DirectoryTable[k].entry = entries[k];
    }
    return DirectoryTable;
}

}  // namespace acqdrv
