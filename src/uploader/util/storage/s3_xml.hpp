#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zepra::uploader::storage {

// The small part of XML that S3 answers need: elements found by name, text
// with the five predefined entities and numeric character references decoded.
// Not a general XML reader: no CDATA, no namespaces on the names asked for.

// The decoded text of the first element `name` in `xml`, or absent.
std::optional<std::string> xml_text(std::string_view xml, std::string_view name);

// The raw contents of every element `name` in `xml`, in order.
std::vector<std::string_view> xml_blocks(std::string_view xml, std::string_view name);

}  // namespace zepra::uploader::storage
