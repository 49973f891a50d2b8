// Command-line pieces the workers share: the value after an option.
#pragma once

#include <optional>
#include <string>

namespace ovw {

// The value that follows the option at argv[i]; i moves onto it. False, with i unchanged,
// when the option is the last argument.
bool take_value(int argc, char **argv, int &i, std::string &out);

// The value after the last occurrence of name anywhere in argv (every position is looked
// at, values included); none when name never has a value after it.
std::optional<std::string> last_value(int argc, char **argv, const std::string &name);

// The most threads a worker starts for one job: the processors online, at least 8. A larger
// "--threads" (from a caller other than the studio) is lowered to it.
int max_threads();

// requested, lowered to max_threads(); lower values are each worker's own business.
int limit_threads(int requested);

}  // namespace ovw
