#pragma once
// What the targets of the cryptographic library share: one context without
// keys for the whole process, and the emptying of an error stack after each
// input, so that the stacks do not grow from one input to the next.

#include <cstdint>

#include "common/qelm_api.h"
#include "fuzz/fuzz_scratch.h"

namespace fuzz {

inline LibraryContext MinimalContext() {
  static LibraryContext context = [] {
    Scratch();
    LibraryContext c = nullptr;
    ORLAX_InitMinimal(&c);
    return c;
  }();
  return context;
}

// Empties the context's error stack (nullptr: the library's own stack).
inline void DrainErrors(LibraryContext context) {
  DataBlob text{}, file{}, data{};
  uint32_t line = 0;
  while (ORLAX_GetErrorLineEx(context, &text, &file, &line, &data) == 0) {
    ORLAX_FreeMem(context, text.data);
    ORLAX_FreeMem(context, file.data);
    ORLAX_FreeMem(context, data.data);
  }
}

}  // namespace fuzz
