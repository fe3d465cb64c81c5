// Texts that must not compile, one case at a time (QUENDAL_CASE), for the
// test of the texts' format check (check-text-formats.sh): the compiler
// must refuse each on the line marked with its number. Case 0 is the same
// text used right, which must compile.
#include <string>

#include "dialogue/messages.h"
#include "dialogue/texts.h"

namespace quendal {

#if QUENDAL_CASE == 0
std::string Formatted() { return FormatText(messages::kSerialNumber, 12345); }
#elif QUENDAL_CASE == 1
// A string for a number.
std::string Formatted() { return FormatText(messages::kSerialNumber, "12345"); }  // case 1
#elif QUENDAL_CASE == 2
// A number for a string.
std::string Formatted() { return FormatText(messages::kPortUnavailable, 1); }  // case 2
#elif QUENDAL_CASE == 3
// A value too few.
std::string Formatted() { return FormatText(messages::kReleaseDate, 15, 3); }  // case 3
#elif QUENDAL_CASE == 4
// A conversion that does not take its value.
constexpr auto kText = Format<int>("%s\n");  // case 4
#elif QUENDAL_CASE == 5
// More conversions than values.
constexpr auto kText = Format<int>("%d-%d\n");  // case 5
#elif QUENDAL_CASE == 6
// A length modifier, which the check does not know.
constexpr auto kText = Format<long>("%ld\n");  // case 6
#endif

}  // namespace quendal
