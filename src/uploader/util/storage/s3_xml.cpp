/*
 * Cuts elements out of S3 answers by plain text search and decodes their text, without building a
 * tree. Both public functions rest on one search that gives the bounds of an element's content.
 * One decodes the first match, the other gathers the raw content of each match, so a caller can
 * search inside a block again. Nothing is kept between calls.
 */
#include "uploader/util/storage/s3_xml.hpp"

#include <cstdint>

namespace zepra::uploader::storage {

namespace {

// Finds the next element `name` from `from`: the position after its start tag
// and the position of its end tag, or npos.
std::pair<std::size_t, std::size_t> find_element(std::string_view xml, std::string_view name,
                                                 std::size_t from) {
  // Left without its ">" so that a start tag with attributes matches too; the character after the
  // name then decides whether the name really ends there.
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  while (true) {
    const std::size_t start = xml.find(open, from);
    if (start == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    const std::size_t after_name = start + open.size();
    if (after_name >= xml.size()) return {std::string_view::npos, std::string_view::npos};
    const char next = xml[after_name];
    if (next != '>' && next != ' ' && next != '/') {
      from = after_name;  // a longer name ("<PartNumber" when asked for "Part")
      continue;
    }
    const std::size_t tag_end = xml.find('>', after_name);
    if (tag_end == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    // Begin and end are equal, so "<Part/>" gives an empty content, which differs from the npos of
    // an absent element.
    if (xml[tag_end - 1] == '/') return {tag_end + 1, tag_end + 1};  // empty element
    // The first end tag closes the element, so an element nested in one of the same name would cut
    // the outer one short.
    const std::size_t end = xml.find(close, tag_end + 1);
    if (end == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
    return {tag_end + 1, end};
  }
}

// Splits the code point into groups of six bits behind a lead byte: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not "<". A
// reference it does not know keeps its "&" and the rest follows as ordinary text.
std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos || end - i > 12) {
      out.push_back('&');
      continue;
    }
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      std::uint32_t cp = 0;
      bool valid = entity.size() > (hex ? 2u : 1u);
      for (char c : entity.substr(hex ? 2 : 1)) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        // Checked before each multiplication, so the value stays far below the 32-bit limit
        // however many digits follow.
        if (digit < 0 || cp > 0x10FFFF) {
          valid = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      }
      if (!valid) {
        out.push_back('&');
        continue;
      }
      append_utf8(out, cp);
    } else {
      out.push_back('&');
      continue;
    }
    // Continues behind the ";"; the branches that kept the "&" skip this and go on with the next
    // character.
    i = end;
  }
  return out;
}

}  // namespace

std::optional<std::string> xml_text(std::string_view xml, std::string_view name) {
  const auto [begin, end] = find_element(xml, name, 0);
  if (begin == std::string_view::npos) return std::nullopt;
  return decode(xml.substr(begin, end - begin));
}

// The views point into `xml`, which must outlive them. They stay undecoded because decoding first
// could turn escaped text into tags.
std::vector<std::string_view> xml_blocks(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> blocks;
  std::size_t from = 0;
  while (true) {
    const auto [begin, end] = find_element(xml, name, from);
    if (begin == std::string_view::npos) return blocks;
    blocks.push_back(xml.substr(begin, end - begin));
    // The end tag starts with "</", which the search for "<name" cannot match, so the same element
    // is not found twice.
    from = end;
  }
}

}  // namespace zepra::uploader::storage
