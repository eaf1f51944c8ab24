// Checks the software extended real against the x87 bit for bit: seeded
// random operands weighted toward the edges (exponent extremes, denormals,
// ties, carries into a new binade, zeros, infinities, NaN payloads), every
// result and its invalid, zero-divide, overflow and underflow flags.
//   compare_extended [--count N] [--seed S] [--threads T] [--op NAME]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "link/soft_extended.h"

#if !(defined(__x86_64__) || defined(__i386__))
#error "the comparison needs the x87"
#endif

namespace {

using acqdrv::soft::SoftExtended;
namespace soft = acqdrv::soft;

constexpr int BIAS = soft::BIAS;
constexpr uint64_t TOP = soft::INTEGER_BIT;
// Exception flags compared: invalid, zero divide, overflow, underflow.
constexpr uint16_t COMPARED_FLAGS = soft::KEPT_FLAGS;
// Mismatches printed per operation before the rest are only counted.
constexpr int SHOWN_MISMATCHES = 5;

// SplitMix64: the state moves by a fixed odd step and a mixed copy is returned, so one seed gives
// the same sequence on every run. Adding or removing a draw in a check changes every later case of
// that worker.
struct Rng {
    uint64_t state;
    uint64_t operator()() {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    int Below(int n) { return static_cast<int>((*this)() % static_cast<uint64_t>(n)); }
    int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
};

// ---- the hardware side: one x87 instruction each, in a fixed operand order

long double Load(SoftExtended x) {
    // Only ten of the long double's bytes carry the number; the rest stay zero. Copying works
    // because SoftExtended has the x87's own memory layout, significand first, then sign and
    // exponent.
    long double v = 0;
    std::memcpy(&v, &x, 10);
    return v;
}
SoftExtended Store(long double v) {
    SoftExtended x;
    std::memcpy(static_cast<void*>(&x), &v, 10);
    return x;
}

// status is the whole x87 status word, with condition codes and stack position beside the
// exception flags, so it has to be masked with COMPARED_FLAGS before a comparison.
struct HwResult {
    long double value;
    uint16_t status;
};

// fnclex drops sticky flags of earlier work, so the status read at the end belongs to this one
// operation. Loading and storing the full 80 bits is exact and raises none of the compared flags.
// Each block pops what it pushes, which keeps the register stack balanced. Rounding follows the
// thread's control word, which nothing here sets.
#define X87_BINARY(NAME, INSN)                                                                       \
    HwResult NAME(long double a, long double b) {                                                    \
        HwResult r;                                                                                  \
        asm volatile("fnclex\n\tfldt %2\n\tfldt %3\n\t" INSN "\n\tfstpt %0\n\tfnstsw %1"             \
                     : "=m"(r.value), "=m"(r.status) : "m"(a), "m"(b) : "memory", "st", "st(1)");    \
        return r;                                                                                    \
    }
// st(1) holds a and st(0) b; "fsubrp"/"fdivrp" are AT&T's spellings of the
// instructions that leave st(1) - st(0) and st(1) / st(0).
X87_BINARY(HwAdd, "faddp")
X87_BINARY(HwSub, "fsubrp")
X87_BINARY(HwMul, "fmulp")
X87_BINARY(HwDiv, "fdivrp")

HwResult HwRound(long double a) {
    HwResult r;
    asm volatile("fnclex\n\tfldt %2\n\tfrndint\n\tfstpt %0\n\tfnstsw %1"
                 : "=m"(r.value), "=m"(r.status) : "m"(a) : "memory", "st");
    return r;
}

template <typename T>
struct HwStore {
    T value;
    uint16_t status;
};

// The rounding happens in the storing instruction itself, so the flags read after it are those of
// the narrowing. INSN must pop, since nothing else takes the operand off the register stack.
#define X87_STORE(NAME, TYPE, INSN)                                                         \
    HwStore<TYPE> NAME(long double a) {                                                     \
        HwStore<TYPE> r;                                                                    \
        asm volatile("fnclex\n\tfldt %2\n\t" INSN " %0\n\tfnstsw %1"                        \
                     : "=m"(r.value), "=m"(r.status) : "m"(a) : "memory", "st");            \
        return r;                                                                           \
    }
// In AT&T spelling the s suffix means 16 bits on an integer instruction but single precision on a
// floating one; l means 32 bits or double in the same way.
X87_STORE(HwToInt16, int16_t, "fistps")
X87_STORE(HwToInt32, int32_t, "fistpl")
X87_STORE(HwToInt64, int64_t, "fistpll")
X87_STORE(HwToFloat, float, "fstps")
X87_STORE(HwToDouble, double, "fstpl")

#define X87_LOAD(NAME, TYPE, INSN)                                                          \
    HwResult NAME(TYPE a) {                                                                 \
        HwResult r;                                                                         \
        asm volatile("fnclex\n\t" INSN " %2\n\tfstpt %0\n\tfnstsw %1"                       \
                     : "=m"(r.value), "=m"(r.status) : "m"(a) : "memory", "st");            \
        return r;                                                                           \
    }
X87_LOAD(HwFromInt16, int16_t, "filds")
X87_LOAD(HwFromInt32, int32_t, "fildl")
X87_LOAD(HwFromInt64, int64_t, "fildll")
X87_LOAD(HwFromFloat, float, "flds")
X87_LOAD(HwFromDouble, double, "fldl")

// ---- operands weighted toward the edges

// Significands with structure: powers of two, all ones, a few significant
// bits (exact products and ties), runs at the bottom (carries), random.
uint64_t RandomSignificand(Rng& rng) {
    // Every case returns the integer bit set; callers that need a denormal clear it themselves.
    // Shift counts stay at 63 or less, since shifting by 64 would be undefined.
    uint64_t random = rng();
    switch (rng.Below(10)) {
    case 0: return TOP;
    case 1: return ~uint64_t{0};
    case 2: return TOP | (uint64_t{1} << rng.Below(63));
    case 3: return ~uint64_t{0} << rng.Below(64) | TOP;                  // ones then zeros
    case 4: return TOP | (random >> rng.Below(64));                      // low bits only
    case 5: return (random | TOP) & (~uint64_t{0} << rng.Below(64));     // few significant bits
    case 6: return (random | TOP) | ((uint64_t{1} << rng.Below(64)) - 1);  // low run of ones
    case 7: {
        // a tie at a double or float boundary: the dropped bits exactly half
        int dropped = rng.Below(2) ? 11 : 40;
        uint64_t kept = (random | TOP) & (~uint64_t{0} << dropped);
        // For double the half is bit 10, 1024 of the 2048 steps dropped. One time in four the
        // lowest bit is set as well, which puts the value just above the tie, so that it rounds
        // up.
        return kept | (uint64_t{1} << (dropped - 1)) | (rng.Below(4) == 0 ? 1 : 0);
    }
    default: return random | TOP;
    }
}

// An exponent field near 'near' (or anywhere, or at the extremes).
int RandomField(Rng& rng, int near) {
    switch (rng.Below(6)) {
    case 0: return rng.Between(1, 0x7FFE);
    case 1: return rng.Between(1, 70);
    case 2: return rng.Between(0x7FFE - 70, 0x7FFE);
    case 3: return rng.Between(BIAS - 70, BIAS + 70);
    // The clamp keeps the field that of a normal number, neither 0 nor 0x7FFF. It is needed
    // because Partner can ask for fields outside the range: 2 * 16383 - 0 + 16383 = 49149 ends up
    // as 0x7FFE.
    default: return std::min(0x7FFE, std::max(1, near + rng.Between(-70, 70)));
    }
}

// kind divides the draws in percent: 4 zeros, 3 infinities, 4 NaNs, 8 denormals, 1
// pseudo-denormal, 1 invalid encoding and 79 normal numbers. Only the last group uses near.
SoftExtended RandomValue(Rng& rng, int near) {
    bool negative = rng.Below(2);
    int kind = rng.Below(100);
    if (kind < 4) return SoftExtended::Make(negative, 0, 0);
    if (kind < 7) return SoftExtended::Make(negative, soft::MAX_FIELD, TOP);
    if (kind < 11) {
        // quiet or signalling NaN with a payload, now and then the default one
        uint64_t payload = rng.Below(3) == 0 ? 0 : rng() >> rng.Below(63);
        uint64_t sig = TOP | (rng.Below(2) ? soft::QUIET_BIT : 0) | (payload & (soft::QUIET_BIT - 1));
        // With the integer bit alone this would be an infinity; the added 1 makes it a signalling
        // NaN.
        if (sig == TOP) sig |= 1;
        return SoftExtended::Make(negative, soft::MAX_FIELD, sig);
    }
    if (kind < 19) {
        // Clearing the integer bit and shifting down gives denormals of widely varying magnitude.
        // A significand equal to TOP becomes 0 here, which would be a zero, so 1 stands in, the
        // smallest denormal.
        uint64_t sig = (RandomSignificand(rng) & ~TOP) >> rng.Below(63);
        return SoftExtended::Make(negative, 0, sig == 0 ? 1 : sig);
    }
    if (kind < 20) return SoftExtended::Make(negative, 0, RandomSignificand(rng));  // pseudo-denormal
    if (kind < 21) {
        // unnormal or pseudo-infinity/NaN: encodings no operation produces
        int field = rng.Below(2) ? soft::MAX_FIELD : rng.Between(1, 0x7FFE);
        return SoftExtended::Make(negative, field, rng() & ~TOP);
    }
    return SoftExtended::Make(negative, RandomField(rng, near), RandomSignificand(rng));
}

// A second operand whose exponent lies near the first's, or where the
// product or quotient reaches the range's ends.
int Partner(Rng& rng, SoftExtended a, char op) {
    // A product's field is the sum of both fields less BIAS, so 2 * BIAS - field plus or minus
    // 16383 aims the result at 32766 or 0. A quotient's is the difference plus BIAS, which field
    // plus or minus 16383 sends to 0 or 32766. Otherwise the fields lie close, where sums and
    // differences need alignment and can cancel.
    int field = a.signExponent & soft::MAX_FIELD;
    if (op == '*' && rng.Below(2)) return 2 * BIAS - field + (rng.Below(2) ? 16383 : -16383);
    if (op == '/' && rng.Below(2)) return field + (rng.Below(2) ? 16383 : -16383);
    return field;
}

// Puts together the bit pattern of a float (23, 8) or double (52, 11). Field 0 makes zeros and
// denormals, the largest field NaNs and infinities, and the third choice the normal numbers next
// to them.
uint64_t RandomBinary(Rng& rng, int fractionBits, int exponentBits) {
    int maxField = (1 << exponentBits) - 1;
    uint64_t field;
    switch (rng.Below(5)) {
    case 0: field = 0; break;
    case 1: field = static_cast<uint64_t>(maxField); break;
    case 2: field = static_cast<uint64_t>(rng.Below(2) ? rng.Between(1, 3) : rng.Between(maxField - 3, maxField - 1)); break;
    default: field = static_cast<uint64_t>(rng.Between(0, maxField)); break;
    }
    // The integer bit lands in the top fraction bit, so without the exclusive or a NaN made here
    // would always be quiet. Mixing in random bits half the time lets that bit clear and yields
    // signalling ones too.
    uint64_t fraction = (RandomSignificand(rng) >> (64 - fractionBits)) ^ (rng.Below(2) ? 0 : (rng() >> (64 - fractionBits)));
    fraction &= (uint64_t{1} << fractionBits) - 1;
    uint64_t sign = uint64_t{rng.Below(2) != 0} << (fractionBits + exponentBits);
    return sign | (field << fractionBits) | fraction;
}

int64_t RandomInteger(Rng& rng, int bits) {
    switch (rng.Below(4)) {
    case 0: {
        const auto largest = static_cast<int64_t>((uint64_t{1} << (bits - 1)) - 1);
        int64_t edges[] = {0, 1, -1, largest, -largest - 1};
        return edges[rng.Below(5)];
    }
    default: {
        uint64_t v = rng() >> rng.Below(64);
        // Shifting up and back copies the top bit of the narrow value into the rest: with 16 bits
        // 0xFFFF becomes -1 and 0x7FFF stays 32767.
        return static_cast<int64_t>(v << (64 - bits)) >> (64 - bits);
    }
    }
}

// A value to round to an integer of 'bits' bits: near the type's limits,
// near one half, or anywhere.
SoftExtended RoundingInput(Rng& rng, int bits) {
    if (rng.Below(4) == 0) return RandomValue(rng, BIAS);
    int field;
    switch (rng.Below(3)) {
    // Field BIAS + e means a magnitude from 2^e up to 2^(e+1). For 16 bits e runs from 13 to 16,
    // both sides of the limit 32768.
    case 0: field = BIAS + bits - 1 + rng.Between(-2, 1); break;
    case 1: field = BIAS + rng.Between(-3, 2); break;
    default: field = BIAS + rng.Between(-3, 66); break;
    }
    return SoftExtended::Make(rng.Below(2), field, RandomSignificand(rng));
}

// ---- the comparison loop

// What the x87 met in one worker's share: how often each flag came up and
// how many results were denormal, to show that the edges are reached.
struct Seen {
    uint64_t invalid = 0, zeroDivide = 0, overflow = 0, underflow = 0, denormal = 0;
};
// One copy for each thread, so Note needs no lock. Tally::Add reads the copy of the thread that
// calls it, so a worker has to call Add itself before it ends.
thread_local Seen WorkerSeen;

// The status is the x87's, so the counts tell what the hardware met, whatever the software
// answered. Field 0 with a non-zero significand counts as denormal; checks whose result has
// another format pass a substitute.
void Note(uint16_t status, SoftExtended result) {
    WorkerSeen.invalid += (status & soft::INVALID_FLAG) != 0;
    WorkerSeen.zeroDivide += (status & soft::ZERO_DIVIDE_FLAG) != 0;
    WorkerSeen.overflow += (status & soft::OVERFLOW_FLAG) != 0;
    WorkerSeen.underflow += (status & soft::UNDERFLOW_FLAG) != 0;
    WorkerSeen.denormal += (result.signExponent & soft::MAX_FIELD) == 0 && result.significand != 0;
}

struct Mismatch {
    std::string text;
};

struct Tally {
    uint64_t compared = 0;
    uint64_t mismatches = 0;
    std::vector<std::string> shown;
    Seen seen;
    std::mutex lock;
    // Each worker brings at most SHOWN_MISMATCHES examples, and the list is capped again here.
    // With several threads, those that finish first supply the printed ones.
    void Add(uint64_t n, uint64_t bad, std::vector<std::string>& examples) {
        std::lock_guard<std::mutex> guard(lock);
        compared += n;
        mismatches += bad;
        seen.invalid += WorkerSeen.invalid;
        seen.zeroDivide += WorkerSeen.zeroDivide;
        seen.overflow += WorkerSeen.overflow;
        seen.underflow += WorkerSeen.underflow;
        seen.denormal += WorkerSeen.denormal;
        for (auto& e : examples) {
            if (shown.size() < SHOWN_MISMATCHES) shown.push_back(e);
        }
    }
};

std::string Hex(SoftExtended x) {
    char t[32];
    std::snprintf(t, sizeof t, "%04X:%016" PRIX64, x.signExponent, x.significand);
    return t;
}

// Where --dump writes each case with the x87's answer, or nothing.
thread_local std::string* Record = nullptr;

std::string HexWord(uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "%" PRIX64, v);
    return t;
}

void Keep(const std::string& line) {
    if (Record != nullptr) *Record += line + "\n";
}

// Compares bits, not values: +0 and -0 differ, and a NaN equals one with the same sign and
// payload.
bool Same(SoftExtended a, SoftExtended b) { return a.signExponent == b.signExponent && a.significand == b.significand; }

using Check = bool (*)(Rng&, std::string*);

// Each check draws operands, runs both sides, and says whether they agree.
template <char OP>
bool CheckBinary(Rng& rng, std::string* why) {
    SoftExtended a = RandomValue(rng, BIAS);
    SoftExtended b = RandomValue(rng, Partner(rng, a, OP));
    // Equal operands hardly arise by chance; they give exact cancellation in a - a and a quotient
    // of 1.
    if (rng.Below(50) == 0) b = a;
    // Cleared before and read right after the operation, so sf holds the flags of this one alone,
    // as fnclex arranges on the x87 side.
    soft::ClearFlags();
    SoftExtended s = OP == '+' ? a + b : OP == '-' ? a - b : OP == '*' ? a * b : a / b;
    uint16_t sf = soft::Flags();
    HwResult h = OP == '+' ? HwAdd(Load(a), Load(b)) : OP == '-' ? HwSub(Load(a), Load(b))
               : OP == '*' ? HwMul(Load(a), Load(b)) : HwDiv(Load(a), Load(b));
    SoftExtended hv = Store(h.value);
    Note(h.status, hv);
    Keep(std::string(OP == '+' ? "add " : OP == '-' ? "sub " : OP == '*' ? "mul " : "div ") + Hex(a) + " " + Hex(b) +
         " -> " + Hex(hv) + " " + HexWord(h.status & COMPARED_FLAGS));
    if (Same(s, hv) && sf == (h.status & COMPARED_FLAGS)) return true;
    *why = Hex(a) + " " + OP + " " + Hex(b) + ": software " + Hex(s) + " flags " + std::to_string(sf) +
           ", x87 " + Hex(hv) + " flags " + std::to_string(h.status & COMPARED_FLAGS);
    return false;
}

bool CheckCompare(Rng& rng, std::string* why) {
    SoftExtended a = RandomValue(rng, BIAS);
    SoftExtended b = RandomValue(rng, a.signExponent & soft::MAX_FIELD);
    switch (rng.Below(4)) {
    case 0: b = a; break;
    case 1: b = -a; break;
    case 2: b.significand = a.significand + (rng.Below(2) ? 1 : -1); break;
    default: break;
    }
    // quiet comparisons on both sides: only the answers are compared
    volatile long double x = Load(a), y = Load(b);
    // volatile makes each comparison load the operands again and keeps the compiler from working
    // one answer out from the others.
    bool hw[5] = {x < y, x <= y, x == y, x > y, x >= y};
    bool sw[5] = {a < b, a <= b, a == b, a > b, a >= b};
    unsigned mask = 0;
    // Bit 0 is <, then <=, ==, > and >= up to bit 4. Equal operands give 2 + 4 + 16 = 22, dumped
    // as 16 in hexadecimal; a NaN on either side gives 0.
    for (int i = 0; i < 5; ++i) mask |= unsigned{hw[i]} << i;
    Keep("compare " + Hex(a) + " " + Hex(b) + " -> " + HexWord(mask));
    if (std::memcmp(hw, sw, sizeof hw) == 0) return true;
    *why = Hex(a) + " against " + Hex(b) + ": the answers to < <= == > >= differ";
    return false;
}

bool CheckRound(Rng& rng, std::string* why) {
    SoftExtended a = RoundingInput(rng, 64);
    soft::ClearFlags();
    SoftExtended s = soft::RoundToInteger(a);
    uint16_t sf = soft::Flags();
    HwResult h = HwRound(Load(a));
    SoftExtended hv = Store(h.value);
    Note(h.status, hv);
    Keep("round " + Hex(a) + " -> " + Hex(hv) + " " + HexWord(h.status & COMPARED_FLAGS));
    // Flags count as well as the value. The text shows only the values, so when those agree the
    // flags are what differed.
    if (Same(s, hv) && sf == (h.status & COMPARED_FLAGS)) return true;
    *why = "round " + Hex(a) + ": software " + Hex(s) + ", x87 " + Hex(hv);
    return false;
}

// Inputs beyond the integer's range are drawn as well: there the x87 stores the most negative
// integer and raises invalid, and the software has to return the same.
template <typename Int, int BITS>
bool CheckToInt(Rng& rng, std::string* why) {
    SoftExtended a = RoundingInput(rng, BITS);
    soft::ClearFlags();
    Int s = BITS == 16 ? static_cast<Int>(soft::ToInt16(a)) : BITS == 32 ? static_cast<Int>(soft::ToInt32(a))
                                                                          : static_cast<Int>(soft::ToInt64(a));
    uint16_t sf = soft::Flags();
    Int hv;
    uint16_t hs;
    if constexpr (BITS == 16) {
        auto h = HwToInt16(Load(a)); hv = h.value; hs = h.status;
    } else if constexpr (BITS == 32) {
        auto h = HwToInt32(Load(a)); hv = h.value; hs = h.status;
    } else {
        auto h = HwToInt64(Load(a)); hv = h.value; hs = h.status;
    }
    Note(hs, SoftExtended{});
    using Unsigned = std::make_unsigned_t<Int>;
    Keep("to_int" + std::to_string(BITS) + " " + Hex(a) + " -> " + HexWord(static_cast<Unsigned>(hv)) + " " +
         HexWord(hs & COMPARED_FLAGS));
    if (s == hv && sf == (hs & COMPARED_FLAGS)) return true;
    *why = "int" + std::to_string(BITS) + " of " + Hex(a) + ": software " + std::to_string(s) + " flags " +
           std::to_string(sf) + ", x87 " + std::to_string(hv) + " flags " + std::to_string(hs & COMPARED_FLAGS);
    return false;
}

template <bool DOUBLE>
bool CheckToBinary(Rng& rng, std::string* why) {
    // exponents around the narrower format's normal and denormal range
    int limit = DOUBLE ? 1023 : 127;
    int fractionBits = DOUBLE ? 52 : 23;
    SoftExtended a;
    if (rng.Below(3) == 0) {
        a = RandomValue(rng, BIAS);
    } else {
        // The first choice lies around the largest finite exponent, the second around the
        // denormals. For double, the second runs from 2^-1020 down to 2^-1077, below the smallest
        // denormal 2^-1074, so results that round to zero occur too.
        int field = rng.Below(2) ? BIAS + limit + rng.Between(-2, 1) : BIAS - limit + 1 - rng.Between(-2, fractionBits + 3);
        a = SoftExtended::Make(rng.Below(2), field, RandomSignificand(rng));
    }
    soft::ClearFlags();
    uint64_t s = DOUBLE ? std::bit_cast<uint64_t>(static_cast<double>(a)) : std::bit_cast<uint32_t>(static_cast<float>(a));
    uint16_t sf = soft::Flags();
    uint64_t hv;
    uint16_t hs;
    if constexpr (DOUBLE) {
        auto h = HwToDouble(Load(a)); hv = std::bit_cast<uint64_t>(h.value); hs = h.status;
    } else {
        auto h = HwToFloat(Load(a)); hv = std::bit_cast<uint32_t>(h.value); hs = h.status;
    }
    // Denormal means field 0 and a non-zero fraction. The left shift drops sign and exponent: 12
    // bits of a double, and 41 = 64 - 23 for a float in the low half of the word.
    bool denormal = DOUBLE ? (hv >> 52 & 0x7FF) == 0 && (hv << 12) != 0 : (hv >> 23 & 0xFF) == 0 && (hv << 41) != 0;
    Note(hs, denormal ? SoftExtended::Make(false, 0, 1) : SoftExtended{});
    Keep(std::string(DOUBLE ? "to_double " : "to_float ") + Hex(a) + " -> " + HexWord(hv) + " " + HexWord(hs & COMPARED_FLAGS));
    if (s == hv && sf == (hs & COMPARED_FLAGS)) return true;
    char t[128];
    std::snprintf(t, sizeof t, ": software %016" PRIX64 " flags %u, x87 %016" PRIX64 " flags %u", s, sf, hv,
                  hs & COMPARED_FLAGS);
    *why = std::string(DOUBLE ? "double of " : "float of ") + Hex(a) + t;
    return false;
}

// Integers convert exactly, as 64 bits fit the significand. Floats and doubles can still raise
// invalid: loading a signalling NaN from a narrow format quiets it, unlike an 80-bit load.
template <int KIND>  // 16, 32, 64: integers; 1: float; 2: double
bool CheckFrom(Rng& rng, std::string* why) {
    soft::ClearFlags();
    SoftExtended s;
    HwResult h;
    std::string input, bits;
    if constexpr (KIND == 16) {
        auto v = static_cast<int16_t>(RandomInteger(rng, 16)); s = v; h = HwFromInt16(v); input = std::to_string(v);
        bits = "from_int16 " + HexWord(static_cast<uint16_t>(v));
    } else if constexpr (KIND == 32) {
        auto v = static_cast<int32_t>(RandomInteger(rng, 32)); s = v; h = HwFromInt32(v); input = std::to_string(v);
        bits = "from_int32 " + HexWord(static_cast<uint32_t>(v));
    } else if constexpr (KIND == 64) {
        int64_t v = RandomInteger(rng, 64); s = v; h = HwFromInt64(v); input = std::to_string(v);
        bits = "from_int64 " + HexWord(static_cast<uint64_t>(v));
    } else if constexpr (KIND == 1) {
        auto v = std::bit_cast<float>(static_cast<uint32_t>(RandomBinary(rng, 23, 8))); s = v; h = HwFromFloat(v);
        input = "float " + std::to_string(std::bit_cast<uint32_t>(v));
        bits = "from_float " + HexWord(std::bit_cast<uint32_t>(v));
    } else {
        auto v = std::bit_cast<double>(RandomBinary(rng, 52, 11)); s = v; h = HwFromDouble(v);
        input = "double " + std::to_string(std::bit_cast<uint64_t>(v));
        bits = "from_double " + HexWord(std::bit_cast<uint64_t>(v));
    }
    uint16_t sf = soft::Flags();
    SoftExtended hv = Store(h.value);
    Note(h.status, hv);
    Keep(bits + " -> " + Hex(hv) + " " + HexWord(h.status & COMPARED_FLAGS));
    if (Same(s, hv) && sf == (h.status & COMPARED_FLAGS)) return true;
    *why = "from " + input + ": software " + Hex(s) + ", x87 " + Hex(hv);
    return false;
}

struct Operation {
    const char* name;
    Check check;
};

// The position in this table goes into each operation's seed, so inserting an entry changes the
// operands of those after it. The names are what --op accepts.
const Operation OPERATIONS[] = {
    {"add", CheckBinary<'+'>},      {"sub", CheckBinary<'-'>},          {"mul", CheckBinary<'*'>},
    {"div", CheckBinary<'/'>},      {"compare", CheckCompare},          {"round", CheckRound},
    {"to_int16", CheckToInt<int16_t, 16>}, {"to_int32", CheckToInt<int32_t, 32>}, {"to_int64", CheckToInt<int64_t, 64>},
    {"to_float", CheckToBinary<false>}, {"to_double", CheckToBinary<true>}, {"from_int16", CheckFrom<16>},
    {"from_int32", CheckFrom<32>},  {"from_int64", CheckFrom<64>},      {"from_float", CheckFrom<1>},
    {"from_double", CheckFrom<2>},
};

// The literal reader against the compiler's own reading of the same long
// double literals, which rounds to nearest even.
#define LITERAL(text) {soft::ParseLiteral(#text), Store(text##L), #text}
struct LiteralCase {
    SoftExtended read;
    SoftExtended expected;
    const char* text;
};
// 0x1p-16445 is the smallest denormal. The last literal lies half a unit above 2^62 units of that
// size, a tie that must go to the even significand.
const LiteralCase LITERALS[] = {
    LITERAL(0.1), LITERAL(0.2), LITERAL(0.5), LITERAL(5), LITERAL(86399.99), LITERAL(45296.5),
    LITERAL(1.7014118346e38), LITERAL(1.8e38), LITERAL(1.0e-39), LITERAL(2.93e-39), LITERAL(1e18),
    LITERAL(76.5000001), LITERAL(2147483647.4), LITERAL(13.72549019607843), LITERAL(1e-10), LITERAL(1e30),
    LITERAL(1e4000), LITERAL(1.18e4932), LITERAL(3.4e-390), LITERAL(123456789012345678901234567890.0),
    LITERAL(0.333333333333333333333333333), LITERAL(9.999999999999998), LITERAL(1.000000000000005),
    LITERAL(0xBEBC200000000000p-37), LITERAL(0xC46052028A20979Bp+13543), LITERAL(0x9DC5ADA82B70B59Ep+43),
    LITERAL(0x1p-16445), LITERAL(0x8000000000000001p-16446),
};

int CheckLiterals() {
    int bad = 0;
    for (const LiteralCase& c : LITERALS) {
        if (Same(c.read, c.expected)) continue;
        std::printf("    literal %s: read %s, compiler %s\n", c.text, Hex(c.read).c_str(), Hex(c.expected).c_str());
        ++bad;
    }
    std::printf("%-12s %12zu compared, %d mismatches\n", "literals", sizeof LITERALS / sizeof LITERALS[0], bad);
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t count = 1000000, seed = 20261224, dump = 0;
    unsigned threads = 1;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--count") count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--threads") threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--op") only = argv[i + 1];
        else if (flag == "--dump") dump = std::strtoull(argv[i + 1], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s [--count N] [--seed S] [--threads T] [--op NAME] [--dump N]\n", argv[0]);
            return 2;
        }
    }
    // The share below divides by threads.
    if (threads == 0) threads = 1;

    if (dump != 0) {
        // N cases of each operation with the x87's answers, for the unit test
        // that checks the software type where there is no x87
        std::printf("# Produced on an x87 by tests/extended/compare_extended --dump %" PRIu64 " --seed %" PRIu64 ":\n"
                    "# operation, operands, \"->\", the x87's result and its flags (invalid 1, zero divide 4,\n"
                    "# overflow 8, underflow 10), all in hexadecimal; extended values as sign+exponent:significand.\n",
                    dump, seed);
        int index = 0;
        for (const Operation& op : OPERATIONS) {
            // The same formula as worker 0 in the comparison below, so a dump holds the first
            // cases that worker would draw for the seed. --op has no effect on a dump.
            Rng rng{seed * 1000003u + static_cast<uint64_t>(++index) * 7919u};
            std::string lines, why;
            Record = &lines;
            for (uint64_t i = 0; i < dump; ++i) (void)op.check(rng, &why);
            // lines ends with this pass of the loop, so Record must not go on pointing to it.
            Record = nullptr;
            std::fputs(lines.c_str(), stdout);
        }
        return 0;
    }

    uint64_t total = 0, bad = 0;
    if (only.empty() || only == "literals") bad += static_cast<uint64_t>(CheckLiterals());
    int index = 0;
    for (const Operation& op : OPERATIONS) {
        // Counted before the --op filter, so an operation draws the same operands alone as in a
        // full run.
        ++index;
        if (!only.empty() && only != op.name) continue;
        Tally tally;
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < threads; ++t) {
            // The first count % threads workers take one case more: 10 cases on 4 threads split
            // into 3, 3, 2, 2.
            uint64_t share = count / threads + (t < count % threads ? 1 : 0);
            // t and share are copied because they change or end while workers run; the rest may be
            // captured by reference since every worker is joined before the loop moves on.
            workers.emplace_back([&, t, share] {
                WorkerSeen = Seen{};
                // Adding t gives each worker its own sequence, so a run repeats exactly only with
                // the same seed, count and number of threads.
                Rng rng{seed * 1000003u + static_cast<uint64_t>(index) * 7919u + t};
                uint64_t mismatches = 0;
                std::vector<std::string> examples;
                std::string why;
                for (uint64_t i = 0; i < share; ++i) {
                    if (!op.check(rng, &why)) {
                        ++mismatches;
                        if (examples.size() < SHOWN_MISMATCHES) examples.push_back(why);
                    }
                }
                tally.Add(share, mismatches, examples);
            });
        }
        // After the joins no worker touches tally, so it is read without the lock.
        for (auto& w : workers) w.join();
        const Seen& n = tally.seen;
        std::printf("%-12s %12" PRIu64 " compared, %" PRIu64 " mismatches   (x87 raised invalid %" PRIu64
                    ", zero divide %" PRIu64 ", overflow %" PRIu64 ", underflow %" PRIu64 "; denormal results %" PRIu64 ")\n",
                    op.name, tally.compared, tally.mismatches, n.invalid, n.zeroDivide, n.overflow, n.underflow, n.denormal);
        for (auto& e : tally.shown) std::printf("    %s\n", e.c_str());
        total += tally.compared;
        bad += tally.mismatches;
    }
    std::printf("extended comparison (seed %" PRIu64 "): %" PRIu64 " operations, %" PRIu64 " mismatches\n", seed, total, bad);
    return bad == 0 ? 0 : 1;
}
