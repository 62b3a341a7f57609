/*
 * Turns the headers and XML bodies of storage answers into plain structs. The readers take
 * elements out by name, pass them through shared checks for length, encoding and number format,
 * and throw a ValueError when a check fails. Listing readers handle one page each and give back
 * the marker for the next, leaving the loop to the caller. Bodies that can carry an error in place
 * of a result are tested for that first.
 */
#include "uploader/util/storage/s3_answers.hpp"

#include <charconv>

#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "uploader/util/storage/s3_xml.hpp"

namespace zepra::uploader::storage {

namespace {

// Far beyond what S3 gives (keys are at most 1024 bytes, ids and tokens a
// few hundred characters).
constexpr std::size_t MAX_TEXT_BYTES = 4096;

[[noreturn]] void unreadable(std::string_view what) {
  throw common::ValueError("unreadable storage answer: " + std::string(what));
}

// The whole text must be digits: from_chars skips no blanks and takes no sign for an unsigned
// type, so " 5", "-1" and "12a" all fail. So does 18446744073709551616, which is one above the
// 64-bit range.
std::uint64_t whole_number(std::string_view text, std::string_view what) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    unreadable(std::string(what) + " is no whole number");
  }
  return value;
}

// A text of the answer that the client sends back or compares: bounded,
// UTF-8, without control characters when `printable`.
std::string checked_text(std::string text, std::string_view what, bool printable) {
  if (text.size() > MAX_TEXT_BYTES) unreadable(std::string(what) + " is too long");
  if (!common::is_valid_utf8(text)) unreadable(std::string(what) + " is no UTF-8 text");
  if (printable) {
    // The loop goes byte by byte as unsigned char, so bytes of multi-byte UTF-8 characters, 0x80
    // and up, pass; with a signed char they would compare as below 0x20.
    for (const unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) unreadable(std::string(what) + " holds a control character");
    }
  }
  return text;
}

std::optional<std::string> optional_text(std::string_view xml, std::string_view name,
                                         bool printable = true) {
  auto text = xml_text(xml, name);
  if (!text) return std::nullopt;
  return checked_text(std::move(*text), name, printable);
}

std::string required_text(std::string_view xml, std::string_view name, bool printable = true) {
  auto text = optional_text(xml, name, printable);
  // An element that is present but empty passes here; callers that need content test for it
  // themselves.
  if (!text) unreadable("no " + std::string(name));
  return std::move(*text);
}

bool truncated(std::string_view xml) {
  const auto text = xml_text(xml, "IsTruncated");
  // A missing IsTruncated means that this is the last page. Other spellings, such as "True", are
  // refused, so that a listing is not taken for complete by mistake.
  if (!text || *text == "false") return false;
  if (*text == "true") return true;
  unreadable("IsTruncated is neither true nor false");
}

}  // namespace

std::string plain_etag(std::string_view etag) {
  // The "W/" stands before the opening quote, so it has to go first: W/"AB12" becomes ab12.
  if (etag.rfind("W/", 0) == 0) etag.remove_prefix(2);
  std::string out;
  for (const char c : etag) {
    if (c != '"') out.push_back(c);
  }
  return common::to_lower_ascii(out);
}

void AnswerHeaders::read_line(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // A new status line (after a 100 Continue): forget what came before.
    if (line.rfind("HTTP/", 0) == 0) {
      etag.clear();
      content_length.reset();
    }
    return;
  }
  // HTTP header names ignore letter case, so they are compared in lower case.
  const std::string name = common::to_lower_ascii(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (name == "etag") {
    // An overlong ETag is kept as empty, the same as none, and so cannot equal an expected digest.
    etag = value.size() <= MAX_TEXT_BYTES ? plain_etag(value) : std::string();
  } else if (name == "content-length") {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (!value.empty() && error == std::errc() && end == value.data() + value.size()) {
      content_length = length;
    } else {
      // A length that cannot be read also clears one from an earlier line, rather than leaving a
      // stale value.
      content_length.reset();
    }
  }
}

ErrorAnswer read_error_answer(std::string_view body) {
  ErrorAnswer answer;
  // Only for messages: bounded, any text.
  answer.code = xml_text(body, "Code").value_or("");
  answer.message = xml_text(body, "Message").value_or("");
  // The cut comes before the escaping, so no escape sequence is split; the escaped text can
  // therefore be longer than these limits.
  if (answer.code.size() > 64) answer.code.resize(64);
  if (answer.message.size() > 512) answer.message.resize(512);
  // Both reach log lines and the console: nothing in them may forge a line.
  answer.code = common::escape_control_characters(answer.code);
  answer.message = common::escape_control_characters(answer.message);
  return answer;
}

std::string read_upload_id(std::string_view body) {
  std::string id = required_text(body, "UploadId");
  if (id.empty()) unreadable("the UploadId is empty");
  if (id.size() > 1024) unreadable("the UploadId is too long");
  return id;
}

CompleteAnswer read_complete_answer(std::string_view body) {
  CompleteAnswer answer;
  // Both elements must be there for the body to count as an error document; the test comes before
  // the ETag is looked for, so that a failed join is not reported as one without an ETag.
  if (xml_text(body, "Code") && xml_text(body, "Message")) {
    answer.error = read_error_answer(body);
    return answer;
  }
  if (auto etag = optional_text(body, "ETag"); etag && !plain_etag(*etag).empty()) {
    answer.etag = plain_etag(*etag);
  }
  return answer;
}

std::string read_copy_etag(std::string_view body) {
  if (xml_text(body, "Code") && xml_text(body, "Message")) {
    const ErrorAnswer error = read_error_answer(body);
    // Thrown as a ValueError like other unreadable answers, so the caller's single handler for
    // those covers a failed copy too.
    unreadable("the copy failed: " + error.code + " (" + error.message + ")");
  }
  std::string etag = plain_etag(required_text(body, "ETag"));
  if (etag.empty()) unreadable("the copy's ETag is empty");
  return etag;
}

PartListingPage read_part_listing(std::string_view body, int marker) {
  PartListingPage page;
  const auto blocks = xml_blocks(body, "Part");
  // Bounds one page before its blocks are parsed; the sum over several pages is for the caller to
  // bound.
  if (blocks.size() > static_cast<std::size_t>(MAX_PART_NUMBER)) unreadable("too many parts");
  for (const auto block : blocks) {
    StoragePart part;
    const std::uint64_t number = whole_number(required_text(block, "PartNumber"), "PartNumber");
    // The range is checked while the number is still 64 bits wide, so the cast to int below loses
    // nothing.
    if (number < 1 || number > static_cast<std::uint64_t>(MAX_PART_NUMBER)) {
      unreadable("a PartNumber outside 1 to 10000");
    }
    part.part_number = static_cast<int>(number);
    part.size = whole_number(required_text(block, "Size"), "Size");
    // A part without an ETag is kept with an empty one, while a missing number or size makes the
    // whole page unreadable.
    part.etag = plain_etag(optional_text(block, "ETag").value_or(""));
    page.parts.push_back(std::move(part));
  }
  if (truncated(body)) {
    const std::uint64_t next =
        whole_number(required_text(body, "NextPartNumberMarker"), "NextPartNumberMarker");
    // The next marker must lie above the one that was sent: after marker 1000, a next marker of
    // 1000 is refused and 2000 is taken. This strict rise is what makes the caller's page loop
    // end.
    if (next <= static_cast<std::uint64_t>(marker) ||
        next > static_cast<std::uint64_t>(MAX_PART_NUMBER)) {
      unreadable("the part listing does not advance");
    }
    page.next_marker = static_cast<int>(next);
  }
  return page;
}

ObjectListingPage read_object_listing(std::string_view body) {
  ObjectListingPage page;
  for (const auto block : xml_blocks(body, "Contents")) {
    ListedObject object;
    // Control characters are let through because an object key may hold them; whoever prints a key
    // has to escape it.
    object.key = required_text(block, "Key", false);
    object.size = whole_number(required_text(block, "Size"), "Size");
    object.etag = plain_etag(optional_text(block, "ETag").value_or(""));
    page.objects.push_back(std::move(object));
  }
  if (truncated(body)) {
    page.next_token = required_text(body, "NextContinuationToken");
    // An empty token could not say where the next page starts.
    if (page.next_token->empty()) unreadable("the NextContinuationToken is empty");
  }
  return page;
}

UploadListingPage read_upload_listing(std::string_view body) {
  UploadListingPage page;
  for (const auto block : xml_blocks(body, "Upload")) {
    ListedUpload upload;
    upload.key = required_text(block, "Key", false);
    upload.upload_id = required_text(block, "UploadId");
    if (upload.upload_id.empty()) unreadable("an UploadId is empty");
    page.uploads.push_back(std::move(upload));
  }
  if (truncated(body)) {
    // This marker is itself an object key, so control characters are allowed here too.
    page.next_key_marker = required_text(body, "NextKeyMarker", false);
    // When the page is truncated this is set even if the answer names no upload id; the empty text
    // then means that the key marker stands alone.
    page.next_upload_id_marker = optional_text(body, "NextUploadIdMarker").value_or("");
  }
  return page;
}

}  // namespace zepra::uploader::storage
