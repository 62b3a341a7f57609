// The object storage's answers as the storage client reads them: the first
// byte picks the reader, the rest is the answer (header lines split at LF for
// the headers). Whatever is read must hold what the readers promise.

#include <string>

#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "fuzz_support.hpp"
#include "uploader/util/storage/s3_answers.hpp"
#include "uploader/util/storage/s3_xml.hpp"

using namespace zepra;
using namespace zepra::uploader::storage;

namespace {

bool printable(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return common::is_valid_utf8(text);
}

void read(char kind, std::string_view body) {
  switch (kind % 8) {
    case 0: {
      AnswerHeaders headers;
      for (const auto& line : fuzz::split(body, '\n')) headers.read_line(line + "\n");
      fuzz::expect(headers.etag.find('"') == std::string::npos);
      break;
    }
    case 1: {
      const ErrorAnswer error = read_error_answer(body);
      fuzz::expect(printable(error.code) && printable(error.message));
      // Bounded before escaping: a byte becomes at most four ("\x00").
      fuzz::expect(error.code.size() <= 64 * 4 && error.message.size() <= 512 * 4);
      break;
    }
    case 2:
      fuzz::expect(printable(read_upload_id(body)));
      break;
    case 3:
      read_complete_answer(body);
      break;
    case 4:
      fuzz::expect(!read_copy_etag(body).empty());
      break;
    case 5: {
      const int marker = body.empty() ? 0 : static_cast<unsigned char>(body[0]) * 40;
      const PartListingPage page = read_part_listing(body, marker);
      for (const auto& part : page.parts) {
        fuzz::expect(part.part_number >= 1 && part.part_number <= MAX_PART_NUMBER);
      }
      if (page.next_marker) fuzz::expect(*page.next_marker > marker);
      break;
    }
    case 6: {
      const ObjectListingPage page = read_object_listing(body);
      for (const auto& object : page.objects) fuzz::expect(common::is_valid_utf8(object.key));
      if (page.next_token) fuzz::expect(printable(*page.next_token) && !page.next_token->empty());
      break;
    }
    default: {
      const UploadListingPage page = read_upload_listing(body);
      for (const auto& upload : page.uploads) fuzz::expect(printable(upload.upload_id));
      xml_blocks(body, "Upload");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (input.empty()) return 0;
  try {
    read(input[0], input.substr(1));
  } catch (const common::ValueError&) {  // an unreadable answer, which the client refuses
  }
  return 0;
}
