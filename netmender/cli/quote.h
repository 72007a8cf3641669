// Messages quote a user's input in the command line's quoted form: in double quotes, with
// backslash escapes for the quote, the backslash, control characters, invalid UTF-8 and characters
// that are not printable. The rules live with the other quoting styles in common/text.
#pragma once

#include "common/text/text.h"

namespace cli {

using text::Quote;

}  // namespace cli
