// Writes a text the way messages quote a user's input: in double quotes, with backslash escapes
// for the quote, the backslash, control characters (\a \b \f \n \r \t \v, else \xNN), bytes
// that are not valid UTF-8 (\xNN) and invisible or non-printing characters (\uNNNN); everything
// else, other characters included, as it is.
#pragma once

#include <string>
#include <string_view>

namespace cli {

std::string Quote(std::string_view text);

}  // namespace cli
