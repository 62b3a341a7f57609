/*
 * Anchors a relative path at a root and normalizes the result; the JSON overload only checks the
 * kind and decodes the text before handing over.
 */
#include "common/util/path_helper.hpp"

#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"

namespace zepra::common {

std::filesystem::path get_absolute_path_with_root(const std::filesystem::path& path,
                                                  const std::filesystem::path& root) {
  const std::filesystem::path joined = path.is_absolute() ? path : root / path;
  // A relative `root` leaves `joined` relative, so `absolute` first places it under the current
  // directory.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(joined));
}

std::filesystem::path get_absolute_path_with_root(const Json& path,
                                                  const std::filesystem::path& root) {
  if (!path.is_string()) {
    throw TypeError("Invalid path type: str or Path is expected but " + json_kind_name(path) +
                    " is given.");
  }
  return get_absolute_path_with_root(path_from_utf8(path.get_ref<const std::string&>()), root);
}

}  // namespace zepra::common
