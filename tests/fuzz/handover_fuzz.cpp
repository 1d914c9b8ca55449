// The second launch's hand-over: any bytes decode without fault, what decodes encodes
// back to exactly those bytes, and texts without a NUL (any other byte, "|" and bytes
// that are not UTF-8 included) come back from encode and decode as they went in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "shell/single_instance.hpp"

namespace qsh = quillbrook::shell;
namespace qf = quillbrook::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = qf::as_text(data, size);
  qf::check(!qsh::decode_handover(qsh::kHandoverTag + 1, input), "another tag is ignored");
  if (const auto decoded = qsh::decode_handover(qsh::kHandoverTag, input)) {
    qf::check(qsh::encode_handover(decoded->working_directory, decoded->arguments) == input,
              "a decoded hand-over encodes to the same bytes", input);
  }

  // The input cut at its NULs: the working directory, then the arguments.
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t nul = input.find('\0'); nul != std::string_view::npos;
       nul = input.find('\0', start)) {
    texts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  texts.emplace_back(input.substr(start));
  const qsh::InstanceHandover sent{texts.front(), {texts.begin() + 1, texts.end()}};
  const auto received = qsh::decode_handover(
      qsh::kHandoverTag, qsh::encode_handover(sent.working_directory, sent.arguments));
  qf::check(received.has_value(), "an encoded hand-over decodes", input);
  qf::check(*received == sent, "the texts come back byte for byte", input);
  return 0;
}
