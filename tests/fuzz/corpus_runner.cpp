// Feeds every file of the given corpus directories to a fuzz target once, as
// libFuzzer would: the seeds of each target run with every build and
// compiler, not only in the clang fuzzing build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    for (int a = 1; a < argc; ++a) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(argv[a], error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        if (error || files.empty()) {
            std::fprintf(stderr, "%s: no seed files\n", argv[a]);
            return 1;
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    std::printf("%zu seed inputs passed\n", inputs);
    return inputs > 0 ? 0 : 1;
}
