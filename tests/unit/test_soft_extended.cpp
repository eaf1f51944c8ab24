// Tests of the software extended type where it runs, ARM included: every
// case of a table of x87 answers (operands weighted toward the edges, with
// results and flags) and the examples in its header.
#include "link/soft_extended.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace acqdrv::soft {
namespace {

// the header's examples, read at compile time
static_assert(ParseLiteral("0.1").signExponent == 0x3FFB && ParseLiteral("0.1").significand == 0xCCCCCCCCCCCCCCCD);
static_assert(ParseLiteral("0xBEBC200000000000p-37").signExponent == 0x4019 &&
              ParseLiteral("0xBEBC200000000000p-37").significand == 0xBEBC200000000000);

SoftExtended ReadExtended(const std::string& word) {
    unsigned signExponent = 0;
    unsigned long long significand = 0;
    if (std::sscanf(word.c_str(), "%X:%llX", &signExponent, &significand) != 2) ADD_FAILURE() << "bad value " << word;
    return SoftExtended::Make((signExponent & SIGN) != 0, static_cast<int>(signExponent & MAX_FIELD), significand);
}

uint64_t ReadHex(const std::string& word) { return std::stoull(word, nullptr, 16); }

std::string Hex(SoftExtended x) {
    char t[32];
    std::snprintf(t, sizeof t, "%04X:%016" PRIX64, x.signExponent, x.significand);
    return t;
}

std::string HexWord(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "%" PRIX64, v);
    return t;
}

// The software type's answer to one case, written as the table writes the x87's.
std::string Answer(const std::string& op, const std::vector<std::string>& in) {
    ClearFlags();
    std::string result;
    if (op == "add" || op == "sub" || op == "mul" || op == "div") {
        SoftExtended a = ReadExtended(in.at(0)), b = ReadExtended(in.at(1));
        SoftExtended r = op == "add" ? a + b : op == "sub" ? a - b : op == "mul" ? a * b : a / b;
        result = Hex(r);
    } else if (op == "compare") {
        SoftExtended a = ReadExtended(in.at(0)), b = ReadExtended(in.at(1));
        unsigned mask = unsigned{a < b} | unsigned{a <= b} << 1 | unsigned{a == b} << 2 | unsigned{a > b} << 3 |
                        unsigned{a >= b} << 4;
        return HexWord(mask);
    } else if (op == "round") {
        result = Hex(RoundToInteger(ReadExtended(in.at(0))));
    } else if (op == "to_int16") {
        result = HexWord(static_cast<uint16_t>(ToInt16(ReadExtended(in.at(0)))));
    } else if (op == "to_int32") {
        result = HexWord(static_cast<uint32_t>(ToInt32(ReadExtended(in.at(0)))));
    } else if (op == "to_int64") {
        result = HexWord(static_cast<uint64_t>(ToInt64(ReadExtended(in.at(0)))));
    } else if (op == "to_float") {
        result = HexWord(std::bit_cast<uint32_t>(static_cast<float>(ReadExtended(in.at(0)))));
    } else if (op == "to_double") {
        result = HexWord(std::bit_cast<uint64_t>(static_cast<double>(ReadExtended(in.at(0)))));
    } else if (op == "from_int16") {
        result = Hex(SoftExtended(static_cast<int16_t>(ReadHex(in.at(0)))));
    } else if (op == "from_int32") {
        result = Hex(SoftExtended(static_cast<int32_t>(ReadHex(in.at(0)))));
    } else if (op == "from_int64") {
        result = Hex(SoftExtended(static_cast<int64_t>(ReadHex(in.at(0)))));
    } else if (op == "from_float") {
        result = Hex(SoftExtended(std::bit_cast<float>(static_cast<uint32_t>(ReadHex(in.at(0))))));
    } else if (op == "from_double") {
        result = Hex(SoftExtended(std::bit_cast<double>(ReadHex(in.at(0)))));
    } else {
        ADD_FAILURE() << "unknown operation " << op;
    }
    return result + " " + HexWord(Flags());
}

// The committed table, or a longer one that ACQDRV_EXTENDED_TABLE names (the
// ARM test script writes one on the x87 and checks the ARM build with it).
std::string TablePath() {
    const char* other = std::getenv("ACQDRV_EXTENDED_TABLE");
    if (other != nullptr && *other != 0) return other;
    return std::string(ACQDRV_NUMBER_DATA_DIR) + "/extended_x87_reference.txt";
}

TEST(SoftExtended, GivesTheX87sAnswerToEveryCaseOfTheTable) {
    std::ifstream file(TablePath());
    ASSERT_TRUE(file) << TablePath() << " not found";
    std::string line;
    std::size_t cases = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string op, word;
        words >> op;
        std::vector<std::string> in;
        while (words >> word && word != "->") in.push_back(word);
        std::string expected;
        std::getline(words, expected);
        expected.erase(0, expected.find_first_not_of(' '));
        std::string answer = Answer(op, in);
        // one line per mismatch, however long the table
        if (answer != expected) ADD_FAILURE() << line << "\n  software: " << answer;
        ++cases;
    }
    EXPECT_GT(cases, 4000u) << "the table is cut short";
    std::printf("%zu cases of %s\n", cases, TablePath().c_str());
}

}  // namespace
}  // namespace acqdrv::soft
