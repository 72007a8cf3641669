// The quick reader behind DecodeMembers and DecodeElementMembers (library-internal, visible to
// the tests and the fuzz target that hold it to the full decoder). It reads well-formed records
// of the usual shape at a few instructions per byte: it checks what it skips without building
// it, finds the end of a text and its escapes sixteen bytes at a time, and builds only the
// members asked for: an ASCII text itself (its one-letter escapes undone), any other value
// through the full reader's own code. Whatever it is not sure of (any malformed input, an escape
// or a byte from 0x80 up in a member name it must compare, a number with an exponent or of more
// than 300 characters, nesting deeper than 64, a record that is no object) it leaves to the full
// reader: a quick read that succeeds gives what the full reader gives, and any other input is
// read again by the full reader, which gives the errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace json::internal {

// True when `text` is an object that the quick reader read whole: out[i] holds the value of
// member names[i] (the last one when the name occurs twice) or stays empty when the record lacks
// it, exactly as DecodeMembers gives them. False when the full reader must read the text; `out`
// then holds anything. `out` must be as long as `names` and empty on entry.
bool QuickMembers(std::string_view text, std::span<const std::string_view> names,
                  std::span<std::optional<Value>> out);

// The same for an array, as DecodeElementMembers reads it: `out` receives names.size() entries
// per element, in element order, and `count` the number of elements.
bool QuickElementMembers(std::string_view text, std::span<const std::string_view> names,
                         std::vector<std::optional<Value>>& out, std::size_t& count);

// Which of sixteen bytes of a text are the codes of escapes (the byte after an escaping
// backslash), one bit per byte, from the bits of its backslashes. `carry` is 1 when the first
// byte is the code of an escape begun in the bytes before, and becomes 1 when the last byte
// begins an escape whose code follows.
unsigned EscapedBytes(unsigned backslashes, unsigned& carry);

}  // namespace json::internal
