// The function directory handed to hosts, and the identification texts.
#pragma once

#include <cstddef>

namespace acqdrv {

inline constexpr std::size_t DIRECTORY_ROWS = 17;
// Each signature copy holds 100 characters and a terminator.
inline constexpr std::size_t SIGNATURE_AREA_SIZE = 101;

// A signature text and the entry point it describes, both in the
// platform's pointer size.
struct DirectoryEntry {
    const char* text;
    void* entry;
};

// Rows 0-16 and the zero row that ends the table.
extern DirectoryEntry DirectoryTable[DIRECTORY_ROWS + 1];
extern char SignatureCopies[DIRECTORY_ROWS][SIGNATURE_AREA_SIZE];
// The constant signature texts, in table order.
extern const char* const SignatureTexts[DIRECTORY_ROWS];

// Rewrites rows 0-16 from the constant texts and returns the table; the
// last row is never written.
DirectoryEntry* FillDirectory();

}  // namespace acqdrv
