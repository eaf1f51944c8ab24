// A Windows measurement host under test, built for 32-bit and for x64 hosts:
// loads ACQDRV1.DLL and ACQDRV2.DLL by module name, binds them by name, by
// ordinal and through the directory, and checks results, names, the calling
// convention and the bytes on the simulated device's line, also as a host
// that calls with floating-point exceptions unmasked.
// Run by wine_driver.py, which serves the devices on COM1 and COM2.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using IntFn = int16_t(__stdcall*)(int16_t);
using Int2Fn = int16_t(__stdcall*)(int16_t, int16_t);
using RealFn = double(__stdcall*)(int16_t);
using SadFn = double(__stdcall*)(int16_t, double);
using TextFn = const char*(__stdcall*)(int16_t);
using IdFn = const char*(__stdcall*)();
using PsadFn = double*(__stdcall*)(int16_t, const double*);
using RealPtrFn = double*(__stdcall*)(int16_t);
using DirectoryFn = const void*(__stdcall*)(int16_t);

// The export table as the 16-bit library had it.
struct Export {
    const char* name;
    int ordinal;
};
constexpr Export EXPORTS[] = {
    {"DLLFUNCTIONDIRECTORY", 1}, {"EA", 2},    {"NEA", 3},   {"EAD", 4},    {"NEAD", 5},  {"SA", 6},
    {"NSA", 7},                  {"SAD", 8},   {"NSAD", 9},  {"EB", 10},    {"NEB", 11},  {"SB", 12},
    {"NSB", 13},                 {"DETAIL", 14}, {"TITRE", 15}, {"PEAD", 16}, {"PSAD", 17}, {"RSA", 18},
    {"RSAD", 19},                {"RSB", 20},  {"WEP", 21},
};

// The directory's rows, in table order: the entry point each one gives.
constexpr const char* DIRECTORY_ENTRIES[] = {"EA",  "NEA", "EAD", "NEAD", "SA",     "NSA",   "SAD", "NSAD", "EB",
                                             "NEB", "SB",  "NSB", "DETAIL", "TITRE", "RSA", "RSAD", "RSB"};
constexpr int DIRECTORY_ROWS = 17;
// Two native pointers per row, as two 16-bit far pointers were before: 8
// bytes in a 32-bit host, 16 in an x64 one.
constexpr int DIRECTORY_ENTRY_BYTES = 2 * sizeof(void*);
static_assert(DIRECTORY_ENTRY_BYTES == (sizeof(void*) == 8 ? 16 : 8));
constexpr int SIGNATURE_AREA_BYTES = 101;

// The test driver's services, asked on stdout and answered on stdin.
std::string AskDriver(const std::string& request) {
    std::printf("@@ %s\n", request.c_str());
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) return "ERR no driver";
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        out += b;
    }
    return out;
}

// The simulated device on COM1 or COM2.
class Device {
public:
    explicit Device(int port) : port_(port) {}
    void Start(const std::string& options = "") {
        std::string answer = AskDriver("sim " + std::to_string(port_) + " " + options);
        ASSERT_EQ(answer.rfind("OK", 0), 0u) << answer;
        running_ = true;
    }
    void Stop() {
        if (running_) AskDriver("stop " + std::to_string(port_));
        running_ = false;
    }
    // Hex of the bytes the device received since the last call.
    std::string ReceivedHex() {
        std::string answer = AskDriver("received " + std::to_string(port_));
        const std::string prefix = "RECEIVED ";
        if (answer.rfind(prefix, 0) != 0) return "<" + answer + ">";
        return answer.substr(prefix.size());
    }
    std::string Control(const std::string& line) {
        return AskDriver("ctl " + std::to_string(port_) + " " + line);
    }

private:
    int port_;
    bool running_ = false;
};

// One deliverable loaded by module name, the way a host finds it: beside
// the program or on the DLL search path.
class Library {
public:
    explicit Library(int deliverable) : name_("ACQDRV" + std::to_string(deliverable)) {
        module_ = LoadLibraryA(name_.c_str());
    }
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return module_ != nullptr; }
    HMODULE Module() const { return module_; }
    void Unload() {
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
    }
    FARPROC ByName(const char* name) const { return GetProcAddress(module_, name); }
    FARPROC ByOrdinal(int ordinal) const {
        return GetProcAddress(module_, MAKEINTRESOURCEA(static_cast<WORD>(ordinal)));
    }
    template <typename F>
    F Bind(const char* name) const {
        FARPROC p = ByName(name);
        EXPECT_NE(p, nullptr) << "no export " << name;
        return reinterpret_cast<F>(reinterpret_cast<void*>(p));
    }

private:
    std::string name_;
    HMODULE module_ = nullptr;
};

uint16_t ReadControlWord() {
    uint16_t word;
    asm volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}

uint16_t ReadStatusWord() {
    uint16_t word;
    asm volatile("fnstsw %0" : "=m"(word) : : "memory");
    return word;
}

uint32_t ReadMxcsr() {
    uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value) : : "memory");
    return value;
}

// The x87 exception flags with the error summary, and those of MXCSR.
constexpr uint16_t X87_FLAGS = 0x00BF;
constexpr uint32_t SSE_FLAGS = 0x003F;
constexpr uint32_t DEFAULT_MXCSR = 0x1F80;

// Loads a control word and an MXCSR with every flag cleared first, so that
// nothing pending fires on the load.
void WriteModes(uint16_t word, uint32_t mxcsr) {
    mxcsr &= ~SSE_FLAGS;
    asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(word), "m"(mxcsr) : "memory");
}

// The caller's coprocessor control word and MXCSR for the life of the object.
class CallerModes {
public:
    explicit CallerModes(uint16_t word, uint32_t mxcsr = DEFAULT_MXCSR)
        : savedWord_(ReadControlWord()), savedMxcsr_(ReadMxcsr()) {
        WriteModes(word, mxcsr);
    }
    ~CallerModes() { WriteModes(savedWord_, savedMxcsr_); }
    CallerModes(const CallerModes&) = delete;
    CallerModes& operator=(const CallerModes&) = delete;

private:
    uint16_t savedWord_;
    uint32_t savedMxcsr_;
};

// The call under way, named when a floating-point trap ends the host.
const char* volatile CallUnderWay = "";

bool IsFloatingPointTrap(DWORD code) {
    return (code >= EXCEPTION_FLT_DENORMAL_OPERAND && code <= EXCEPTION_FLT_UNDERFLOW) ||
           code == 0xC00002B4 || code == 0xC00002B5;  // SSE: multiple faults, multiple traps
}

LONG CALLBACK OnFloatingPointTrap(EXCEPTION_POINTERS* e) {
    DWORD code = e->ExceptionRecord->ExceptionCode;
    if (!IsFloatingPointTrap(code)) return EXCEPTION_CONTINUE_SEARCH;
    std::printf("floating-point trap 0x%08lX in %s\n", static_cast<unsigned long>(code), CallUnderWay);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

// While it lives, a floating-point trap ends the host with its code and the
// call under way on the output, instead of a bare crash.
class TrapReporter {
public:
    TrapReporter() : handler_(AddVectoredExceptionHandler(1, OnFloatingPointTrap)) {}
    ~TrapReporter() { RemoveVectoredExceptionHandler(handler_); }
    TrapReporter(const TrapReporter&) = delete;
    TrapReporter& operator=(const TrapReporter&) = delete;

private:
    void* handler_;
};

uint64_t BitsOf(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// The bits of a double in memory, read without loading it.
uint64_t BitsAt(const double* x) {
    uint64_t bits;
    std::memcpy(&bits, x, sizeof bits);
    return bits;
}

[[maybe_unused]] double DoubleOf(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

#if defined(__i386__)
// What one call looked like from the machine's side.
struct CallRecord {
    uint32_t eax;              // the accumulator on return
    uint16_t statusBefore;     // coprocessor status word before the call
    uint16_t statusAfter;      // ...and right after it, before any pop
    int32_t stackChange;       // ESP after the call less ESP before the arguments went on
    uint32_t preserved;        // 1 when EBX, ESI, EDI and EBP came back unchanged
    double real;               // ST(0), popped after the call when asked
    unsigned char real80[10];  // ST(0) as its 80 bits, when asked so
};
static_assert(offsetof(CallRecord, real) == 16 && offsetof(CallRecord, real80) == 24);

}  // namespace

// Calls fn with count 32-bit argument slots (slot 0 is the first argument,
// so it is pushed last) and records the machine state around the call; pops
// ST(0) into record->real when popReal is 1, into record->real80 when it is
// 2 (an 80-bit store raises nothing, whatever the value and the word).
extern "C" void ProbeStdcall(void* fn, const uint32_t* slots, uint32_t count, CallRecord* record,
                             uint32_t popReal);
asm(R"(
    .text
    .globl _ProbeStdcall
_ProbeStdcall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl 20(%ebp), %edi
    fnstsw 4(%edi)
    movl 8(%ebp), %eax
    movl $0x5A5A1111, %ebx
    movl $0x5A5A2222, %esi
    movl $0x5A5A3333, %edi
    call *%eax
    movl 20(%ebp), %ecx
    movl %eax, 0(%ecx)
    fnstsw 6(%ecx)
    leal -12(%ebp), %eax
    movl %esp, %edx
    subl %eax, %edx
    movl %edx, 8(%ecx)
    xorl %eax, %eax
    cmpl $0x5A5A1111, %ebx
    jne 3f
    cmpl $0x5A5A2222, %esi
    jne 3f
    cmpl $0x5A5A3333, %edi
    jne 3f
    movl $1, %eax
3:  movl %eax, 12(%ecx)
    movl 24(%ebp), %eax
    cmpl $0, %eax
    je 4f
    cmpl $2, %eax
    je 5f
    fstpl 16(%ecx)
    jmp 4f
5:  fstpt 24(%ecx)
4:  leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
#else
// What one call looked like from the machine's side, on x64.
struct CallRecord {
    uint64_t rax;              // the integer result register on return
    uint64_t xmm0;             // the real result register, low half
    uint16_t statusBefore;     // coprocessor status word before the call
    uint16_t statusAfter;      // ...and right after it
    uint32_t stackKept;        // 1 when RSP came back unchanged
    uint64_t saved[8];         // RBX, RBP, RSI, RDI, R12 to R15 after the call
    uint64_t xmm[10][2];       // XMM6 to XMM15 after the call, low and high half
};
static_assert(offsetof(CallRecord, saved) == 24 && offsetof(CallRecord, xmm) == 88);

// What the probe loads into the callee-saved registers before the call.
constexpr uint64_t SavedMarker(int i) { return 0x5A5A5A5A00000000u + 0x1111u * static_cast<uint64_t>(i + 1); }
constexpr uint64_t XmmMarker(int i, int half) {
    return (half == 0 ? 0xA5A5000000000000u : 0xC3C3000000000000u) + static_cast<uint64_t>(i + 6);
}

}  // namespace

// Calls fn with four argument slots, each loaded into both its integer and
// its XMM register (RCX/XMM0, RDX/XMM1, R8/XMM2, R9/XMM3: the callee takes
// the one its argument's type names), the 32-byte home area below them and
// RSP 16-byte aligned; every callee-saved register, XMM6 to XMM15 included,
// holds a marker. Records the registers as the callee left them.
extern "C" void ProbeWin64(void* fn, const uint64_t* slots, CallRecord* record);
asm(R"(
    .text
    .globl ProbeWin64
ProbeWin64:
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $216, %rsp
    movdqu %xmm6, 48(%rsp)
    movdqu %xmm7, 64(%rsp)
    movdqu %xmm8, 80(%rsp)
    movdqu %xmm9, 96(%rsp)
    movdqu %xmm10, 112(%rsp)
    movdqu %xmm11, 128(%rsp)
    movdqu %xmm12, 144(%rsp)
    movdqu %xmm13, 160(%rsp)
    movdqu %xmm14, 176(%rsp)
    movdqu %xmm15, 192(%rsp)
    movq %r8, 32(%rsp)
    movq %rcx, 40(%rsp)
    movq %rsp, 208(%rsp)
    fnstsw 16(%r8)
    movq %rdx, %r10
    movabsq $0x5A5A5A5A00001111, %rbx
    movabsq $0x5A5A5A5A00002222, %rbp
    movabsq $0x5A5A5A5A00003333, %rsi
    movabsq $0x5A5A5A5A00004444, %rdi
    movabsq $0x5A5A5A5A00005555, %r12
    movabsq $0x5A5A5A5A00006666, %r13
    movabsq $0x5A5A5A5A00007777, %r14
    movabsq $0x5A5A5A5A00008888, %r15
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    movabsq $(0xA5A5000000000000 + \n), %rax
    movq %rax, %xmm\n
    movabsq $(0xC3C3000000000000 + \n), %rax
    movq %rax, %xmm0
    punpcklqdq %xmm0, %xmm\n
    .endr
    movq 0(%r10), %rcx
    movq 8(%r10), %rdx
    movq 16(%r10), %r8
    movq 24(%r10), %r9
    movq %rcx, %xmm0
    movq %rdx, %xmm1
    movq %r8, %xmm2
    movq %r9, %xmm3
    movq 40(%rsp), %rax
    call *%rax
    movq 32(%rsp), %r10
    movq %rax, 0(%r10)
    movq %xmm0, 8(%r10)
    fnstsw 18(%r10)
    xorl %eax, %eax
    cmpq %rsp, 208(%rsp)
    sete %al
    movl %eax, 20(%r10)
    movq %rbx, 24(%r10)
    movq %rbp, 32(%r10)
    movq %rsi, 40(%r10)
    movq %rdi, 48(%r10)
    movq %r12, 56(%r10)
    movq %r13, 64(%r10)
    movq %r14, 72(%r10)
    movq %r15, 80(%r10)
    movdqu %xmm6, 88(%r10)
    movdqu %xmm7, 104(%r10)
    movdqu %xmm8, 120(%r10)
    movdqu %xmm9, 136(%r10)
    movdqu %xmm10, 152(%r10)
    movdqu %xmm11, 168(%r10)
    movdqu %xmm12, 184(%r10)
    movdqu %xmm13, 200(%r10)
    movdqu %xmm14, 216(%r10)
    movdqu %xmm15, 232(%r10)
    movdqu 48(%rsp), %xmm6
    movdqu 64(%rsp), %xmm7
    movdqu 80(%rsp), %xmm8
    movdqu 96(%rsp), %xmm9
    movdqu 112(%rsp), %xmm10
    movdqu 128(%rsp), %xmm11
    movdqu 144(%rsp), %xmm12
    movdqu 160(%rsp), %xmm13
    movdqu 176(%rsp), %xmm14
    movdqu 192(%rsp), %xmm15
    addq $216, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    ret
)");
#endif

namespace {

int StackTop(uint16_t status) { return (status >> 11) & 7; }

#if defined(__i386__)
std::vector<uint32_t> Slots(int16_t a) { return {static_cast<uint32_t>(static_cast<int32_t>(a))}; }

std::vector<uint32_t> Slots(int16_t a, int16_t b) {
    return {static_cast<uint32_t>(static_cast<int32_t>(a)), static_cast<uint32_t>(static_cast<int32_t>(b))};
}

std::vector<uint32_t> SlotsWithReal(int16_t a, double b) {
    uint32_t halves[2];
    std::memcpy(halves, &b, sizeof b);
    return {static_cast<uint32_t>(static_cast<int32_t>(a)), halves[0], halves[1]};
}

// SAD(0, volts) with the volts pushed by their bits and the result taken as
// its 80 bits: a 32-bit host's own load of a signalling NaN, or its own
// double store of a denormal, would trap under its own unmasked word.
uint64_t SadBits(FARPROC sad, uint64_t volts) {
    const uint32_t slots[] = {0, static_cast<uint32_t>(volts), static_cast<uint32_t>(volts >> 32)};
    CallRecord record{};
    ProbeStdcall(reinterpret_cast<void*>(sad), slots, 3, &record, 2);
    uint64_t significand;
    uint16_t signExponent;
    std::memcpy(&significand, record.real80, 8);
    std::memcpy(&signExponent, record.real80 + 8, 2);
    return significand ^ (uint64_t{signExponent} << 48) ^ (record.stackChange == 0 ? 0 : 1);
}
#endif

// Each test gets the deliverable and the device it drives, started fresh.
class DeliverableTest : public ::testing::TestWithParam<int> {
protected:
    int Port() const { return GetParam(); }
    std::string PortText() const { return "Com" + std::to_string(Port()) + ":"; }
    void TearDown() override {
        com1_.Stop();
        com2_.Stop();
    }
    Device& Own() { return Port() == 1 ? com1_ : com2_; }
    Device& Other() { return Port() == 1 ? com2_ : com1_; }

    Device com1_{1};
    Device com2_{2};
};

TEST_P(DeliverableTest, LoadsByModuleNameUnderItsOwnFileName) {
    Own().Start();
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded()) << "LoadLibrary error " << GetLastError();
    const std::string name = "ACQDRV" + std::to_string(Port());
    EXPECT_EQ(GetModuleHandleA(name.c_str()), lib.Module());
    char path[MAX_PATH] = {};
    GetModuleFileNameA(lib.Module(), path, MAX_PATH);
    std::string file(path);
    ASSERT_GT(file.size(), name.size() + 4);
    EXPECT_EQ(lstrcmpiA(file.substr(file.size() - name.size() - 4).c_str(), (name + ".DLL").c_str()), 0) << file;
}

// The module description travels in the version resource.
TEST_P(DeliverableTest, VersionResourceCarriesTheModuleDescription) {
    Own().Start();
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    char path[MAX_PATH] = {};
    GetModuleFileNameA(lib.Module(), path, MAX_PATH);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));
    char* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\StringFileInfo\\040C04E4\\FileDescription",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(std::string(text), "ACQDRV" + std::to_string(Port()) + ".DLL");
}

TEST_P(DeliverableTest, ExportsEveryNameAtItsOrdinal) {
    Own().Start();
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    for (const Export& e : EXPORTS) {
        SCOPED_TRACE(e.name);
        FARPROC byName = lib.ByName(e.name);
        EXPECT_NE(byName, nullptr);
        EXPECT_EQ(lib.ByOrdinal(e.ordinal), byName);
    }
    EXPECT_EQ(lib.ByOrdinal(22), nullptr) << "21 ordinals and no more";
    EXPECT_EQ(lib.ByName("EAD@4"), nullptr) << "no decorated names";
    EXPECT_EQ(lib.ByName("ead"), nullptr) << "names are upper case";
}

TEST_P(DeliverableTest, ReadingsAndNamesBoundByName) {
    Own().Start("--value 0=255 --value 6=128 --value 4=255 --value 3=51 --bit 2=1");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ead = lib.Bind<RealFn>("EAD");
    auto ea = lib.Bind<IntFn>("EA");
    auto eb = lib.Bind<IntFn>("EB");
    auto nea = lib.Bind<TextFn>("NEA");
    auto neb = lib.Bind<TextFn>("NEB");
    auto nead = lib.Bind<TextFn>("NEAD");
    auto pead = lib.Bind<RealPtrFn>("PEAD");
    EXPECT_EQ(ead(0), 5.0);
    EXPECT_EQ(ead(6), 0.5019607843137255);
    EXPECT_EQ(ead(4), 0.1);
    EXPECT_EQ(ea(3), 51);
    EXPECT_STREQ(nea(0), "51\r") << "the raw reply of the last reading";
    EXPECT_EQ(eb(2), 1);
    EXPECT_STREQ(neb(2), "Entr\xE9" "e binaire 21\r") << "Windows-1252 e acute, then the last reply";
    EXPECT_EQ(ead(8), -777.0);
    EXPECT_STREQ(nead(3), "Voie 3 (V)");
    const char* rejected = nead(8);
    ASSERT_NE(rejected, nullptr);
    EXPECT_STREQ(rejected, "");
    double* first = pead(6);
    double* second = pead(0);
    EXPECT_EQ(first, second) << "PEAD keeps its result in one place";
    EXPECT_EQ(*second, 5.0);
    EXPECT_EQ(Own().ReceivedHex(), Hex("XEA 0\rXEA 6\rXEA 4\rXEA 3\rXEBIT 2\rXEA 8\rXEA 6\rXEA 0\r"));
}

TEST_P(DeliverableTest, OutputsAndReadBacks) {
    Own().Start();
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto sa = lib.Bind<Int2Fn>("SA");
    auto sad = lib.Bind<SadFn>("SAD");
    auto psad = lib.Bind<PsadFn>("PSAD");
    auto rsa = lib.Bind<IntFn>("RSA");
    auto rsad = lib.Bind<RealFn>("RSAD");
    auto sb = lib.Bind<Int2Fn>("SB");
    auto rsb = lib.Bind<IntFn>("RSB");
    auto nsa = lib.Bind<TextFn>("NSA");
    auto nsad = lib.Bind<TextFn>("NSAD");
    auto nsb = lib.Bind<TextFn>("NSB");
    EXPECT_EQ(rsa(0), 0) << "the record starts at 0 at every load";
    EXPECT_EQ(sa(0, 100), 100);
    EXPECT_EQ(sa(0, 255), -777);
    EXPECT_EQ(rsa(0), 255) << "recorded although refused";
    EXPECT_EQ(sad(0, 2.5), 2.5);
    EXPECT_EQ(rsad(0), 2.5098039215686274);
    const double volts = 1.5;
    double* r = psad(0, &volts);
    EXPECT_EQ(*r, 1.5);
    EXPECT_EQ(volts, 1.5);
    EXPECT_EQ(rsa(0), 76);
    EXPECT_EQ(sad(0, 6.0), -777.0);
    EXPECT_EQ(sb(3, 1), 1);
    EXPECT_EQ(sb(6, 1), -777);
    EXPECT_EQ(rsb(3), 1);
    EXPECT_EQ(rsb(256 + 3), 1) << "only the low 8 bits name the output";
    EXPECT_EQ(rsb(-1), -777);
    EXPECT_EQ(sb(3, 0), 0);
    EXPECT_STREQ(nsa(0), "sortie analogique");
    EXPECT_STREQ(nsad(0), "sortie 0-->5V");
    EXPECT_STREQ(nsb(4), "sortie binaire 4");
    EXPECT_EQ(Own().ReceivedHex(), Hex("XSA 100\rXSA 255\rXSA 128\rXSA 76\rXSBIT 3\rXRBIT 3\r"));
    EXPECT_EQ(Own().Control("outputs"), "OUTPUTS analog=76 bits=000000");
}

TEST_P(DeliverableTest, DirectoryOfTwoPointerEntries) {
    Own().Start("--value 1=51");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto directory = lib.Bind<DirectoryFn>("DLLFUNCTIONDIRECTORY");
    const void* table = directory(0);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(directory(-5), table) << "the argument plays no part";

    // read as raw native words: text pointer, entry point
    const auto* bytes = static_cast<const unsigned char*>(table);
    auto word = [&](int row, int half) {
        uintptr_t w;
        std::memcpy(&w, bytes + row * DIRECTORY_ENTRY_BYTES + half * sizeof(void*), sizeof w);
        return w;
    };
    for (int row = 0; row < DIRECTORY_ROWS; ++row) {
        SCOPED_TRACE(DIRECTORY_ENTRIES[row]);
        EXPECT_EQ(word(row, 1), reinterpret_cast<uintptr_t>(lib.ByName(DIRECTORY_ENTRIES[row])));
        EXPECT_EQ(word(row, 0) - word(0, 0), static_cast<uintptr_t>(row * SIGNATURE_AREA_BYTES));
    }
    EXPECT_EQ(word(17, 0), 0u);
    EXPECT_EQ(word(17, 1), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(word(13, 0)), "PURE PASCAL asciiz Titre()");

    auto title = reinterpret_cast<IdFn>(word(13, 1));
    auto detail = reinterpret_cast<IdFn>(word(12, 1));
    EXPECT_EQ(std::string(title()), "Orphy GTS, " + PortText());
    EXPECT_EQ(std::string(detail()), "DLL pour Orphy GTS en " + PortText() + ", par Vanterel, le 15 d\xE9" "cembre 99");
    EXPECT_EQ(title(), lib.Bind<IdFn>("TITRE")()) << "the same text at the same place";

    auto ead = reinterpret_cast<RealFn>(word(2, 1));
    EXPECT_EQ(ead(1), 1.0);
    EXPECT_EQ(Own().ReceivedHex(), Hex("XEA 1\r")) << "only the reading goes out, not the identification";
}

#if defined(__i386__)
// One entry point called as a 16-bit-era host would see it, by its ordinal.
struct AbiCase {
    const char* why;
    int ordinal;
    std::vector<uint32_t> slots;
    bool realResult;
    double real;       // the result when realResult
    int16_t integer;   // else the low 16 bits of EAX
};

TEST_P(DeliverableTest, CalleePopsAndResultsInEaxOrStZero) {
    Own().Start("--value 2=51");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    const AbiCase cases[] = {
        {"EA: one integer in, integer in AX", 2, Slots(2), false, 0, 51},
        {"EAD: one integer in, real on ST(0)", 4, Slots(2), true, 1.0, 0},
        {"EAD refused: -777.0 on ST(0)", 4, Slots(9), true, -777.0, 0},
        {"SA: two integers in", 6, Slots(int16_t{0}, int16_t{100}), false, 0, 100},
        {"SAD: an integer and a double by value, 12 bytes popped", 8, SlotsWithReal(0, 2.5), true, 2.5, 0},
        {"RSA: reads back without the device", 18, Slots(0), false, 0, 128},
        {"RSAD: real read-back", 19, Slots(0), true, 2.5098039215686274, 0},
        {"SB: integer result", 12, Slots(int16_t{1}, int16_t{1}), false, 0, 1},
        {"RSB refused: -777 in AX", 20, Slots(-1), false, 0, -777},
    };
    for (const AbiCase& c : cases) {
        SCOPED_TRACE(c.why);
        CallRecord record{};
        FARPROC fn = lib.ByOrdinal(c.ordinal);
        ASSERT_NE(fn, nullptr);
        ProbeStdcall(reinterpret_cast<void*>(fn), c.slots.data(), static_cast<uint32_t>(c.slots.size()), &record,
                     c.realResult ? 1 : 0);
        EXPECT_EQ(record.stackChange, 0) << "the callee removes its arguments";
        EXPECT_EQ(record.preserved, 1u) << "EBX, ESI, EDI, EBP kept";
        if (c.realResult) {
            EXPECT_EQ(StackTop(record.statusAfter), (StackTop(record.statusBefore) + 7) & 7)
                << "exactly one value left on the coprocessor stack";
            EXPECT_EQ(record.real, c.real);
        } else {
            EXPECT_EQ(StackTop(record.statusAfter), StackTop(record.statusBefore)) << "coprocessor stack as found";
            EXPECT_EQ(static_cast<int16_t>(record.eax & 0xFFFF), c.integer);
        }
    }
    EXPECT_EQ(Own().ReceivedHex(), Hex("XEA 2\rXEA 2\rXEA 9\rXSA 100\rXSA 128\rXSBIT 1\r"));
}
#else
// One entry point called as an x64 host calls it, by its ordinal.
struct AbiCase {
    const char* why;
    int ordinal;
    uint64_t slots[4];
    bool realResult;
    double real;       // the result when realResult
    int16_t integer;   // else the low 16 bits of RAX
};

// A 16-bit argument in its 64-bit register: the bits above it are the
// caller's garbage, which the callee must not read.
constexpr uint64_t Arg16(int16_t value) { return 0xDEADBEEFCAFE0000u | static_cast<uint16_t>(value); }

TEST_P(DeliverableTest, X64ConventionKeepsCalleeSavedRegistersAndXmm6ToXmm15) {
    Own().Start("--value 2=51");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    const AbiCase cases[] = {
        {"EA: channel in CX, integer in AX", 2, {Arg16(2)}, false, 0, 51},
        {"EAD: real in XMM0", 4, {Arg16(2)}, true, 1.0, 0},
        {"EAD refused: -777.0 in XMM0", 4, {Arg16(9)}, true, -777.0, 0},
        {"SA: channel in CX, value in DX", 6, {Arg16(0), Arg16(100)}, false, 0, 100},
        {"SAD: volts in XMM1, the second slot", 8, {Arg16(0), BitsOf(2.5)}, true, 2.5, 0},
        {"RSA: reads back without the device", 18, {Arg16(0)}, false, 0, 128},
        {"RSAD: real read-back", 19, {Arg16(0)}, true, 2.5098039215686274, 0},
        {"SB: integer result", 12, {Arg16(1), Arg16(1)}, false, 0, 1},
        {"RSB refused: -777 in AX", 20, {Arg16(-1)}, false, 0, -777},
        {"WEP last: 1 in AX", 21, {Arg16(0)}, false, 0, 1},
    };
    for (const AbiCase& c : cases) {
        SCOPED_TRACE(c.why);
        CallRecord record{};
        FARPROC fn = lib.ByOrdinal(c.ordinal);
        ASSERT_NE(fn, nullptr);
        ProbeWin64(reinterpret_cast<void*>(fn), c.slots, &record);
        EXPECT_EQ(record.stackKept, 1u) << "RSP as before the call";
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(record.saved[i], SavedMarker(i)) << "RBX, RBP, RSI, RDI, R12-R15: register " << i;
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(record.xmm[i][0], XmmMarker(i, 0)) << "XMM" << i + 6 << " low half";
            EXPECT_EQ(record.xmm[i][1], XmmMarker(i, 1)) << "XMM" << i + 6 << " high half";
        }
        EXPECT_EQ(StackTop(record.statusAfter), StackTop(record.statusBefore)) << "coprocessor stack as found";
        if (c.realResult) {
            EXPECT_EQ(DoubleOf(record.xmm0), c.real);
        } else {
            EXPECT_EQ(static_cast<int16_t>(record.rax & 0xFFFF), c.integer);
        }
    }
    EXPECT_EQ(Own().ReceivedHex(), Hex("XEA 2\rXEA 2\rXEA 9\rXSA 100\rXSA 128\rXSBIT 1\r"));
}
#endif

TEST_P(DeliverableTest, TextsAreWindows1252AndStayInPlace) {
    Own().Start();
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto detail = lib.Bind<IdFn>("DETAIL");
    auto titre = lib.Bind<IdFn>("TITRE");
    const char* d = detail();
    EXPECT_EQ(detail(), d);
    EXPECT_EQ(titre(), titre());
    const std::string text(d);
    const std::size_t e = text.find("d\xE9" "cembre");
    ASSERT_NE(e, std::string::npos) << text;
    EXPECT_EQ(static_cast<unsigned char>(text[e + 1]), 0xE9) << "one byte, not UTF-8";
    EXPECT_EQ(text.size(), std::strlen("DLL pour Orphy GTS en Com1:, par Vanterel, le 15 decembre 99"));
    EXPECT_EQ(Own().ReceivedHex(), "") << "identification never touches the port";
}

TEST_P(DeliverableTest, TalksOnlyOnItsOwnPort) {
    com1_.Start("--value 0=51");
    com2_.Start("--value 0=51");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    lib.Bind<Int2Fn>("SA")(0, 10);
    EXPECT_EQ(lib.Bind<RealFn>("EAD")(0), 1.0);
    EXPECT_EQ(Own().ReceivedHex(), Hex("XSA 10\rXEA 0\r"));
    EXPECT_EQ(Other().ReceivedHex(), "");
}

TEST_P(DeliverableTest, WepClosesThePortAndUnloadAfterItIsQuiet) {
    Own().Start();
    {
        Library lib(Port());
        ASSERT_TRUE(lib.Loaded());
        auto wep = lib.Bind<IntFn>("WEP");
        auto sa = lib.Bind<Int2Fn>("SA");
        EXPECT_EQ(sa(0, 20), 20);
        EXPECT_EQ(wep(0), 1);
        EXPECT_EQ(sa(0, 21), 21) << "still answers, from its record";
        EXPECT_EQ(lib.Bind<IntFn>("EB")(0), -700) << "no port: no reply";
        EXPECT_EQ(wep(7), 1) << "whatever its argument, and again";
        EXPECT_EQ(Own().ReceivedHex(), Hex("XSA 20\r")) << "nothing after WEP";
    }
    // a fresh load opens the port anew, also after an unload without WEP
    {
        Library again(Port());
        ASSERT_TRUE(again.Loaded());
        EXPECT_EQ(again.Bind<IntFn>("RSA")(0), 0) << "fresh records";
        EXPECT_EQ(again.Bind<Int2Fn>("SA")(0, 22), 22);
        EXPECT_EQ(Own().ReceivedHex(), Hex("XSA 22\r"));
    }
    Library third(Port());
    ASSERT_TRUE(third.Loaded());
    EXPECT_EQ(third.Bind<Int2Fn>("SA")(0, 23), 23);
    EXPECT_EQ(Own().ReceivedHex(), Hex("XSA 23\r"));
}

// A host thread inside a reading of a silent device, and FreeLibrary from
// another: the unload waits for the call, and nothing crashes.
struct CallInFlight {
    RealFn ead;
    volatile LONG begun;
    double result;
    ULONGLONG leftAt;  // GetTickCount64 when the call returned
};

DWORD WINAPI ReadOnce(LPVOID parameter) {
    auto* call = static_cast<CallInFlight*>(parameter);
    InterlockedExchange(&call->begun, 1);
    call->result = call->ead(6);
    call->leftAt = GetTickCount64();
    return 0;
}

// A call that begins 0.1 s into the unload, on a thread started before it
// (a thread started during it waits for the loader): the host's error.
DWORD WINAPI ReadDuringTheUnload(LPVOID parameter) {
    auto* call = static_cast<CallInFlight*>(parameter);
    Sleep(400);
    call->ead(6);
    InterlockedExchange(&call->begun, 1);
    return 0;
}

TEST_P(DeliverableTest, FreeLibraryWhileAnotherThreadIsInACallWaitsForIt) {
    Own().Start("--value 6=128");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    CallInFlight call{lib.Bind<RealFn>("EAD"), 0, 0.0, 0};
    EXPECT_EQ(call.ead(6), 128.0 / 255.0) << "the first reading, its wait for a quiet line behind it";
    EXPECT_EQ(Own().Control("fault silent"), "OK fault silent");
    HANDLE thread = CreateThread(nullptr, 0, ReadOnce, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (InterlockedCompareExchange(&call.begun, 1, 1) == 0) Sleep(1);
    CallInFlight late{call.ead, 0, 0.0, 0};
    HANDLE lateThread = CreateThread(nullptr, 0, ReadDuringTheUnload, &late, 0, nullptr);
    ASSERT_NE(lateThread, nullptr);
    Sleep(300);
    const ULONGLONG start = GetTickCount64();
    lib.Unload();
    const ULONGLONG done = GetTickCount64();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // the late call had a reading's time to run into the code that went
    EXPECT_EQ(WaitForSingleObject(lateThread, 1500), static_cast<DWORD>(WAIT_TIMEOUT)) << "a call begun during the unload ran";
    EXPECT_EQ(late.begun, 0);
    CloseHandle(lateThread);
    EXPECT_NE(call.leftAt, 0u);
    EXPECT_LE(call.leftAt, done) << "FreeLibrary returned before the call did";
    EXPECT_EQ(call.result, -700.0 / 255.0);
    EXPECT_LT(done - start, 1500u);
    std::printf("FreeLibrary 0.3 s into a silent reading returned after %llu ms\n",
                static_cast<unsigned long long>(done - start));
    Library again(Port());
    ASSERT_TRUE(again.Loaded()) << "the library loads again after it";
    EXPECT_EQ(Own().Control("fault none"), "OK fault none");
    EXPECT_EQ(again.Bind<RealFn>("EAD")(6), 128.0 / 255.0) << "the port was closed and is taken again";
}

TEST_P(DeliverableTest, MissingDeviceLoadsTimesOutThenIsFoundWhenPlugged) {
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded()) << "the library loads whether or not its port opened";
    auto eb = lib.Bind<IntFn>("EB");
    auto ead = lib.Bind<RealFn>("EAD");
    EXPECT_EQ(eb(0), -700);
    EXPECT_EQ(lib.Bind<Int2Fn>("SB")(1, 1), 1);
    EXPECT_EQ(lib.Bind<IntFn>("RSB")(1), 1);

    Own().Start("--bit 0=1 --value 3=102");
    // the port is tried again while the library polls it
    int reading = -700;
    for (int tries = 0; tries < 5 && reading == -700; ++tries) reading = eb(0);
    EXPECT_EQ(reading, 1);
    EXPECT_EQ(ead(3), 2.0);
    const std::string wire = Own().ReceivedHex();
    EXPECT_EQ(wire.substr(wire.size() - Hex("XEBIT 0\rXEA 3\r").size()), Hex("XEBIT 0\rXEA 3\r")) << wire;
}

TEST_P(DeliverableTest, ReplugResumesWithoutReload) {
    Own().Start("--value 5=200");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ea = lib.Bind<IntFn>("EA");
    EXPECT_EQ(ea(5), 200);
    EXPECT_EQ(Own().ReceivedHex(), Hex("XEA 5\r"));
    // the line hangs up under the open port and comes back on a new device in
    // one step: a link left on a dead pty could lead to another program's new one
    EXPECT_EQ(Own().Control("replug").rfind("PTY ", 0), 0u);
    int reading = -700;
    for (int tries = 0; tries < 5 && reading <= -700; ++tries) reading = ea(5);
    EXPECT_EQ(reading, 200) << "the port came back without reloading";
    const std::string wire = Own().ReceivedHex();
    ASSERT_GE(wire.size(), Hex("XEA 5\r").size());
    EXPECT_EQ(wire.substr(wire.size() - Hex("XEA 5\r").size()), Hex("XEA 5\r")) << "the new device got the reading";
}

// A COM port the port map names, as a USB adapter's: the device sits on that
// port, the deliverable's own (COM1, COM2) has none.
struct NamedPort {
    int deliverable;
    int com;           // where the device is
    const char* name;  // what ACQDRV_COMn says
};

class NamedPortTest : public ::testing::TestWithParam<NamedPort> {
protected:
    std::string Variable() const { return "ACQDRV_COM" + std::to_string(GetParam().deliverable); }
    void SetUp() override { SetEnvironmentVariableA(Variable().c_str(), GetParam().name); }
    void TearDown() override {
        SetEnvironmentVariableA(Variable().c_str(), nullptr);
        device_.Stop();
    }
    Device device_{GetParam().com};
};

TEST_P(NamedPortTest, TheNamedPortCarriesTheSameBytesAndReadings) {
    device_.Start("--value 0=255 --value 6=128 --value 3=51 --bit 2=1");
    Library lib(GetParam().deliverable);
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.Bind<RealFn>("EAD")(0), 5.0);
    EXPECT_EQ(lib.Bind<RealFn>("EAD")(6), 0.5019607843137255);
    EXPECT_EQ(lib.Bind<IntFn>("EA")(3), 51);
    EXPECT_EQ(lib.Bind<IntFn>("EB")(2), 1);
    EXPECT_EQ(lib.Bind<Int2Fn>("SA")(0, 100), 100);
    EXPECT_EQ(lib.Bind<Int2Fn>("SB")(3, 1), 1);
    EXPECT_EQ(device_.ReceivedHex(), Hex("XEA 0\rXEA 6\rXEA 3\rXEBIT 2\rXSA 100\rXSBIT 3\r"));
    EXPECT_EQ(device_.Control("outputs"), "OUTPUTS analog=100 bits=000100");
}

INSTANTIATE_TEST_SUITE_P(ComPorts, NamedPortTest,
                         ::testing::Values(NamedPort{1, 5, "COM5"}, NamedPort{1, 12, "COM12"},
                                           NamedPort{1, 12, "\\\\.\\cOm12"}, NamedPort{2, 5, "com5"},
                                           NamedPort{2, 12, "\\\\.\\COM12"}, NamedPort{2, 5, "\\\\.\\COM5"}),
                         [](const ::testing::TestParamInfo<NamedPort>& row) {
                             return "ACQDRV" + std::to_string(row.param.deliverable) + "_COM" +
                                    std::to_string(row.param.com) + "_as_" + std::to_string(row.index);
                         });

// A name that is no COM port opens nothing, not even the device it looks
// like: every reading times out, and no byte reaches the device on COM5.
class RefusedNameTest : public NamedPortTest {};

TEST_P(RefusedNameTest, ANameThatIsNoComPortOpensNothing) {
    device_.Start("--bit 2=1");
    Library lib(GetParam().deliverable);
    ASSERT_TRUE(lib.Loaded()) << "the library loads whether or not its port opened";
    EXPECT_EQ(lib.Bind<IntFn>("EB")(2), -700);
    EXPECT_EQ(lib.Bind<Int2Fn>("SB")(3, 1), 1);
    EXPECT_EQ(device_.ReceivedHex(), "");
}

INSTANTIATE_TEST_SUITE_P(ComPorts, RefusedNameTest,
                         ::testing::Values(NamedPort{1, 5, "COM05"}, NamedPort{1, 5, "COM5:"},
                                           NamedPort{1, 5, "COM0"}, NamedPort{2, 5, "COM257"},
                                           NamedPort{2, 5, "LPT1"}, NamedPort{2, 5, "/dev/ttyS4"}),
                         [](const ::testing::TestParamInfo<NamedPort>& row) {
                             return "ACQDRV" + std::to_string(row.param.deliverable) + "_name_" +
                                    std::to_string(row.index);
                         });

// The device behind a real ser2net on loopback, or on the simulator's own TCP
// port (modes orphysim_rfc2217 and orphysim_raw), the port map naming its URL
// in ACQDRV_COMn for as long as the object lives.
class NetworkPort {
public:
    NetworkPort(int port, const char* mode) : port_(port), variable_("ACQDRV_COM" + std::to_string(port)) {
        std::string answer = AskDriver("ser2net " + std::to_string(port_) + " " + mode);
        EXPECT_EQ(answer.rfind("OK ", 0), 0u) << answer;
        if (answer.rfind("OK ", 0) == 0) url_ = answer.substr(3);
        SetEnvironmentVariableA(variable_.c_str(), url_.c_str());
    }
    ~NetworkPort() {
        SetEnvironmentVariableA(variable_.c_str(), nullptr);
        AskDriver("ser2net-stop " + std::to_string(port_));
    }
    void Stop() { AskDriver("ser2net-stop " + std::to_string(port_)); }
    void Restart(const char* mode) { EXPECT_EQ(AskDriver("ser2net " + std::to_string(port_) + " " + mode).rfind("OK ", 0), 0u); }

private:
    int port_;
    std::string variable_;
    std::string url_;
};

struct NetworkCase {
    int deliverable;
    const char* mode;
};

class NetworkPortTest : public ::testing::TestWithParam<NetworkCase> {
protected:
    int Port() const { return GetParam().deliverable; }
    void TearDown() override { device_.Stop(); }
    Device device_{GetParam().deliverable};
};

TEST_P(NetworkPortTest, ReadingsOutputsAndBytesAtTheDevice) {
    device_.Start("--value 0=255 --value 6=128 --value 3=51 --bit 2=1");
    NetworkPort network(Port(), GetParam().mode);
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ead = lib.Bind<RealFn>("EAD");
    auto ea = lib.Bind<IntFn>("EA");
    auto eb = lib.Bind<IntFn>("EB");
    auto nea = lib.Bind<TextFn>("NEA");
    auto sb = lib.Bind<Int2Fn>("SB");
    auto sa = lib.Bind<Int2Fn>("SA");
    EXPECT_EQ(ead(0), 5.0);
    EXPECT_EQ(ead(6), 0.5019607843137255);
    EXPECT_EQ(ea(3), 51);
    EXPECT_STREQ(nea(0), "51\r");
    EXPECT_EQ(eb(2), 1);
    // channel characters 0xFF and NUL go on the line as they are
    EXPECT_EQ(ead(207), -777.0);
    EXPECT_EQ(eb(208), -777);
    EXPECT_EQ(sa(0, 128), 128);
    EXPECT_EQ(sb(3, 1), 1);
    EXPECT_EQ(device_.ReceivedHex(), Hex(std::string("XEA 0\rXEA 6\rXEA 3\rXEBIT 2\rXEA \xFF\rXEBIT ") + '\0' +
                                         "\rXSA 128\rXSBIT 3\r"));
    // a reply holding 0xFF comes through unchanged
    device_.Control("fault highbytes");
    EXPECT_EQ(ead(6), 0.5019607843137255);
    EXPECT_EQ(Hex(nea(0)), Hex("\xE9" "1\xFF" "28\r"));
}

TEST_P(NetworkPortTest, ServerRestartedMidSession) {
    device_.Start("--value 6=128");
    NetworkPort network(Port(), GetParam().mode);
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ead = lib.Bind<RealFn>("EAD");
    EXPECT_EQ(ead(6), 0.5019607843137255);
    network.Stop();
    EXPECT_EQ(ead(6), -700.0 / 255.0) << "no server: the reading times out";
    network.Restart(GetParam().mode);
    const DWORD back = GetTickCount();
    double value = -1;
    for (int i = 0; i < 5 && value != 0.5019607843137255; ++i) value = ead(6);
    EXPECT_EQ(value, 0.5019607843137255) << "readings resume without a reload";
    EXPECT_LT(GetTickCount() - back, 1500u);
}

TEST_P(NetworkPortTest, AHostNameIsResolvedOffTheLoadPath) {
    const std::string name = AskDriver("loopback-name " + std::to_string(Port()));
    if (name.rfind("OK ", 0) != 0) GTEST_SKIP() << name;
    device_.Start("--value 6=128");
    NetworkPort network(Port(), GetParam().mode);
    const std::string variable = "ACQDRV_COM" + std::to_string(Port());
    char url[300] = {};
    GetEnvironmentVariableA(variable.c_str(), url, sizeof url);
    // the same server, named by its host name
    std::string byName(url);
    const std::string numeric = "127.0.0.1";
    byName.replace(byName.find(numeric), numeric.size(), name.substr(3));
    SetEnvironmentVariableA(variable.c_str(), byName.c_str());
    {
        Library lib(Port());
        ASSERT_TRUE(lib.Loaded());
        auto ead = lib.Bind<RealFn>("EAD");
        // the first reading after the load already goes through: the name is
        // looked up while the reading waits for a quiet line
        EXPECT_EQ(ead(6), 0.5019607843137255) << byName;
        EXPECT_EQ(ead(6), 0.5019607843137255) << byName;
    }
    // a name that never resolves, and an unload while its lookup may still run
    SetEnvironmentVariableA(variable.c_str(), "socket://orphy-bench.invalid:2217");
    {
        Library lib(Port());
        ASSERT_TRUE(lib.Loaded());
        EXPECT_EQ(lib.Bind<RealFn>("EAD")(6), -700.0 / 255.0);
    }
    Library again(Port());
    ASSERT_TRUE(again.Loaded()) << "the library loads again after an unload during a lookup";
}

// A server whose device answers each reading at once and again 1.3 s
// later, behind a Telnet control run longer than any buffer of the line:
// readings 1.4 s after the one before all read the answer, never the late line.
struct LateLineCase {
    int deliverable;
    const char* run;
};

class LateLineTest : public ::testing::TestWithParam<LateLineCase> {};

TEST_P(LateLineTest, ReadingsNeverTakeALateLineBehindTelnetControl) {
    const int port = GetParam().deliverable;
    const std::string variable = "ACQDRV_COM" + std::to_string(port);
    std::string answer = AskDriver("lateline " + std::to_string(port) + " " + GetParam().run);
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    SetEnvironmentVariableA(variable.c_str(), answer.substr(3).c_str());
    {
        Library lib(port);
        ASSERT_TRUE(lib.Loaded());
        auto ead = lib.Bind<RealFn>("EAD");
        for (int reading = 0; reading < 3; ++reading) {
            const ULONGLONG start = GetTickCount64();
            EXPECT_EQ(ead(6), 100.0 / 255.0) << "reading " << reading + 1 << " took a late line";
            const ULONGLONG took = GetTickCount64() - start;
            EXPECT_LT(took, 1600u);
            // the next drain begins 0.2 s after the late line came
            Sleep(1400);
        }
    }
    SetEnvironmentVariableA(variable.c_str(), nullptr);
    AskDriver("lateline-stop " + std::to_string(port));
}

INSTANTIATE_TEST_SUITE_P(ControlRuns, LateLineTest,
                         ::testing::Values(LateLineCase{1, "nops"}, LateLineCase{2, "subneg"}, LateLineCase{1, "storm"}),
                         [](const ::testing::TestParamInfo<LateLineCase>& run) {
                             return std::string(run.param.run) + "_ACQDRV" + std::to_string(run.param.deliverable);
                         });

// A server whose accept queue is full, as a powered-off board or a firewall
// that drops leaves a connect: no call waits for the connection. Outputs end
// at once (they waited 100 ms each before), a reading takes its pause, its
// wait for a quiet line after the load and its second. The margins leave
// room for a loaded machine.
TEST_P(DeliverableTest, CallsIntoAConnectionThatIsNeverMadeEndWithinTheirBounds) {
    std::string answer = AskDriver("stalled " + std::to_string(Port()));
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    const std::string variable = "ACQDRV_COM" + std::to_string(Port());
    SetEnvironmentVariableA(variable.c_str(), answer.substr(3).c_str());
    {
        Library lib(Port());
        ASSERT_TRUE(lib.Loaded());
        auto sa = lib.Bind<Int2Fn>("SA");
        auto sb = lib.Bind<Int2Fn>("SB");
        auto eb = lib.Bind<IntFn>("EB");
        ULONGLONG start = GetTickCount64();
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(sa(0, 50), 50);
            EXPECT_EQ(sb(1, 1), 1);
        }
        ULONGLONG outputs = GetTickCount64() - start;
        start = GetTickCount64();
        EXPECT_EQ(eb(0), -700);
        ULONGLONG reading = GetTickCount64() - start;
        std::printf("connection never made: 20 outputs %llu ms, EB %llu ms\n", outputs, reading);
        EXPECT_LT(outputs, 200u) << "outputs waited for the connection";
        // the host's first reading also waits for the line to have been
        // quiet since the load (0.3 s)
        EXPECT_LT(reading, 1190u + 300u);
    }
    SetEnvironmentVariableA(variable.c_str(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ser2net, NetworkPortTest,
                         ::testing::Values(NetworkCase{1, "rfc2217"}, NetworkCase{2, "rfc2217"}, NetworkCase{1, "raw"},
                                           NetworkCase{2, "raw"}),
                         [](const ::testing::TestParamInfo<NetworkCase>& row) {
                             return "ACQDRV" + std::to_string(row.param.deliverable) + "_" + row.param.mode;
                         });
// The same cases with no ser2net between: the simulator listens itself, as a
// machine without a pty (Windows) reaches it.
INSTANTIATE_TEST_SUITE_P(SimulatorOwnPort, NetworkPortTest,
                         ::testing::Values(NetworkCase{1, "orphysim_rfc2217"}, NetworkCase{2, "orphysim_rfc2217"},
                                           NetworkCase{1, "orphysim_raw"}, NetworkCase{2, "orphysim_raw"}),
                         [](const ::testing::TestParamInfo<NetworkCase>& row) {
                             return "ACQDRV" + std::to_string(row.param.deliverable) + "_" + row.param.mode;
                         });

// Replies paced at 9600 baud, as a real line brings them: each byte wakes the
// wait on the port as it arrives. A reply of 300 digits keeps the first 255
// and runs out its second (-955); a normal one ends on its carriage return,
// long before the second.
TEST_P(DeliverableTest, PacedRepliesAreReadAsTheLineBringsThem) {
    Own().Start("--pace 9600 --value 3=128 --fault long");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto eb = lib.Bind<IntFn>("EB");
    auto nea = lib.Bind<TextFn>("NEA");
    EXPECT_EQ(eb(0), -955) << "a reply of more than 255 characters";
    EXPECT_EQ(std::strlen(nea(0)), 80u) << "names show the first 80 characters received";
    EXPECT_EQ(Own().Control("fault none"), "OK fault none");
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(lib.Bind<IntFn>("EA")(3), 128);
    EXPECT_LT(GetTickCount64() - start, 700u) << "a paced reply ends on its carriage return";
}

// Caller modes a Windows host may have: the system's default x87 word (of
// Win32 and Win64 alike), the 64-bit precision of many Pascal and C
// runtimes, a Pascal-style word with some exceptions unmasked; and the same
// with every SSE exception unmasked, where x64 code does its arithmetic.
struct ControlWordCase {
    uint16_t word;
    uint32_t mxcsr;
    const char* why;
};
constexpr ControlWordCase CALLER_WORDS[] = {
    {0x027F, DEFAULT_MXCSR, "Windows default: 53-bit precision"},
    {0x037F, DEFAULT_MXCSR, "64-bit precision, all masked"},
    {0x1332, DEFAULT_MXCSR, "64-bit precision, invalid, zero-divide and overflow unmasked"},
    {0x027F, 0x0000, "Windows default word, every SSE exception unmasked"},
    {0x037F, 0x0000, "64-bit precision, every SSE exception unmasked"},
    {0x1332, 0x0000, "Pascal-style word, every SSE exception unmasked"},
};

TEST_P(DeliverableTest, ScaledReadingsUnderTheCallersControlWord) {
    Own().Start("--value 6=128 --value 4=255 --value 0=255");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ead = lib.Bind<RealFn>("EAD");
    auto rsad = lib.Bind<RealFn>("RSAD");
    auto sa = lib.Bind<Int2Fn>("SA");
    TrapReporter trap;
    for (const ControlWordCase& c : CALLER_WORDS) {
        SCOPED_TRACE(c.why);
        CallUnderWay = c.why;
        double a6 = 0, a4 = 0, a0 = 0, back = 0;
        uint16_t before = 0, after = 0;
        uint32_t mxcsrBefore = 0, mxcsrAfter = 0;
        {
            CallerModes caller(c.word, c.mxcsr);
            // as the coprocessor reads it back (bit 6 always reads as 1)
            before = ReadControlWord();
            mxcsrBefore = ReadMxcsr();
            a6 = ead(6);
            a4 = ead(4);
            a0 = ead(0);
            sa(0, 128);
            back = rsad(0);
            after = ReadControlWord();
            mxcsrAfter = ReadMxcsr();
        }
        EXPECT_EQ(mxcsrAfter, mxcsrBefore) << "the caller gets its MXCSR back, with no flag set";
        EXPECT_EQ(a6, 0.5019607843137255);
        EXPECT_EQ(a4, 0.1);
        EXPECT_EQ(a0, 5.0);
        EXPECT_EQ(back, 2.5098039215686274);
        EXPECT_EQ(after, before) << "the caller gets its control word back";
    }
}

// A host under the Win32 default word (53-bit precision) or another rounding
// gets the same readings and the same raw output values as one at 64 bits:
// channel 4 and 5 scaling and half-step volts in SAD depend on it.
TEST_P(DeliverableTest, ResultsDoNotDependOnTheCallersPrecision) {
    Own().Start("--value 4=1");
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ead = lib.Bind<RealFn>("EAD");
    auto sad = lib.Bind<SadFn>("SAD");
    auto rsa = lib.Bind<IntFn>("RSA");
    const double halfStep = 1.5 * 5 / 255;  // raw 1.5 in volts, as the nearest double
    double extended = 0;
    int16_t rawExtended = 0;
    {
        CallerModes caller(0x037F);
        extended = ead(4);
        sad(0, halfStep);
        rawExtended = rsa(0);
    }
    EXPECT_EQ(rawExtended, 1) << "in extended precision the raw equivalent lies just below 1.5";
    for (uint16_t word : {uint16_t{0x027F}, uint16_t{0x0A7F}}) {
        SCOPED_TRACE(word);
        CallerModes caller(word);
        EXPECT_EQ(ead(4), extended);
        sad(0, halfStep);
        EXPECT_EQ(rsa(0), rawExtended);
    }
}

// A host as rude as real ones: calls with floating-point exceptions
// unmasked, then waits on the coprocessor and does arithmetic of its own.
// No call may trap it (a trap ends the host with its code), leave a flag of
// the library's, or change its modes; every result keeps the bits it has
// under the library's own modes.
struct RudeModes {
    uint16_t word;
    uint32_t mxcsr;
    const char* why;
};
constexpr RudeModes RUDE_MODES[] = {
    {0x1332, DEFAULT_MXCSR, "0x1332, Borland-style: invalid, zero divide, overflow unmasked"},
    {0x0360, 0x1000, "0x0360 and SSE alike: all but inexact unmasked, denormal included"},
    {0x031F, 0x0F80, "0x031F and SSE alike: inexact unmasked"},
    {0x027F, 0x0000, "0x027F, the Win64 default, every SSE exception unmasked"},
    {0x037F, 0x0000, "0x037F, every SSE exception unmasked"},
};

struct RudeCall {
    std::string why;
    std::function<uint64_t()> call;     // under the caller's modes; the result's bits
    std::function<void()> setup = [] {};   // before, under the defaults
    std::function<void()> teardown = [] {};
};

// What the host saw around one call.
struct Seen {
    uint64_t bits = 0;
    uint16_t wordBefore = 0, wordAfter = 0, statusAfter = 0;
    uint32_t mxcsrBefore = 0, mxcsrAfter = 0;
    long double ownX87 = 0;
    double ownSse = 0;
};

Seen CallAsRudeHost(const RudeCall& c, uint16_t word, uint32_t mxcsr) {
    c.setup();
    Seen seen;
    {
        CallerModes caller(word, mxcsr);
        seen.wordBefore = ReadControlWord();
        seen.mxcsrBefore = ReadMxcsr();
        seen.bits = c.call();
        seen.statusAfter = ReadStatusWord();
        seen.wordAfter = ReadControlWord();
        seen.mxcsrAfter = ReadMxcsr();
        // a flag left pending and unmasked fires here, in the host's own code
        asm volatile("fwait" : : : "memory");
        volatile long double x = 1.5L;
        x = x * 2.0L + 1.0L;
        seen.ownX87 = x;
        volatile double y = 0.75;
        y = y * 4.0 - 1.0;
        seen.ownSse = y;
    }
    c.teardown();
    return seen;
}

TEST_P(DeliverableTest, FloatingPointExceptionsNeverReachTheHost) {
    Own().Start();
    Library lib(Port());
    ASSERT_TRUE(lib.Loaded());
    auto ead = lib.Bind<RealFn>("EAD");
    auto ea = lib.Bind<IntFn>("EA");
    auto eb = lib.Bind<IntFn>("EB");
    auto sa = lib.Bind<Int2Fn>("SA");
    auto rsad = lib.Bind<RealFn>("RSAD");
    [[maybe_unused]] auto sad = lib.Bind<SadFn>("SAD");
    auto psad = lib.Bind<PsadFn>("PSAD");
    auto pead = lib.Bind<RealPtrFn>("PEAD");
    std::vector<RudeCall> calls;
    // the simulator's default readings, 16 x channel + 8, are inexact in volts
    for (int16_t channel = 0; channel < 8; ++channel) {
        calls.push_back({"EAD(" + std::to_string(channel) + ")", [=] { return BitsOf(ead(channel)); }});
    }
    calls.push_back({"EA(3)", [=] { return static_cast<uint64_t>(static_cast<uint16_t>(ea(3))); }});
    calls.push_back({"EB(2)", [=] { return static_cast<uint64_t>(static_cast<uint16_t>(eb(2))); }});
    calls.push_back({"PEAD(5)", [=] { return BitsAt(pead(5)); }});
    calls.push_back({"RSAD(0) after SA(0, 1)", [=] {
                         sa(0, 1);
                         return BitsOf(rsad(0));
                     }});
    calls.push_back({"EAD(4) time-out", [=] { return BitsOf(ead(4)); },
                     [this] { Own().Control("fault silent"); }, [this] { Own().Control("fault none"); }});
    const struct {
        uint64_t bits;
        const char* why;
    } volts[] = {
        {0x7FF8000000000000, "quiet NaN"},  {0x7FF0000000000001, "signalling NaN"},
        {0x7FF0000000000000, "+infinity"},  {0xFFF0000000000000, "-infinity"},
        {0x0000000000000001, "a denormal"}, {0x8000000000000001, "a negative denormal"},
        {0x3F9E1E1E1E1E1E1E, "1.5 raw steps"},
    };
    for (const auto& v : volts) {
        uint64_t bits = v.bits;
#if defined(__i386__)
        FARPROC sadByName = lib.ByName("SAD");
        calls.push_back({std::string("SAD(0, ") + v.why + ")", [=] { return SadBits(sadByName, bits); }});
#else
        // x64 passes and returns doubles in XMM registers, which load nothing
        calls.push_back({std::string("SAD(0, ") + v.why + ")", [=] { return BitsOf(sad(0, DoubleOf(bits))); }});
#endif
        calls.push_back({std::string("PSAD(0, ") + v.why + ")", [=] {
                             uint64_t argument[1] = {bits};
                             const double* result = psad(0, reinterpret_cast<const double*>(argument));
                             return BitsAt(result) ^ (argument[0] == bits ? 0 : 1);
                         }});
    }

    TrapReporter trap;
    std::vector<uint64_t> reference;
    for (const RudeCall& c : calls) {
        CallUnderWay = c.why.c_str();
        reference.push_back(CallAsRudeHost(c, 0x037F, DEFAULT_MXCSR).bits);
    }
    for (const RudeModes& m : RUDE_MODES) {
        SCOPED_TRACE(m.why);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(calls[i].why);
            CallUnderWay = calls[i].why.c_str();
            Seen seen = CallAsRudeHost(calls[i], m.word, m.mxcsr);
            EXPECT_EQ(seen.wordAfter, seen.wordBefore) << "the caller's control word comes back";
            EXPECT_EQ(seen.mxcsrAfter, seen.mxcsrBefore) << "the caller's MXCSR comes back, with no flag set";
            EXPECT_EQ(seen.statusAfter & X87_FLAGS, 0) << "no x87 flag of the library's is left";
            EXPECT_EQ(seen.ownX87, 4.0L);
            EXPECT_EQ(seen.ownSse, 2.0);
            EXPECT_EQ(seen.bits, reference[i]) << std::hex << "0x" << seen.bits << ", under the library's modes 0x"
                                               << reference[i];
        }
    }
    CallUnderWay = "";
}

INSTANTIATE_TEST_SUITE_P(Deliverables, DeliverableTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return "ACQDRV" + std::to_string(p.param); });

}  // namespace
