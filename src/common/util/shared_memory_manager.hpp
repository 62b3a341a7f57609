#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "common/util/json_value.hpp"
#include "platform/shared_memory.hpp"

namespace zepra::common {

// A small named region of shared memory holding at most one value behind a
// length prefix; every process that opens the same name sees the same bytes.
// The graphical uploader's single-instance marker.
//
// Layout: bytes 0 to 7 hold the length L of the stored value, unsigned and
// big-endian, 0 meaning no value; bytes 8 to 8 + L hold the serialized value.
//
// Serialization: the value's compact JSON text in UTF-8 (`Json::dump()`). Every
// JSON value, the empty text included ("\"\""), serializes to at least one
// byte, so a stored value is never mistaken for an empty region, and parsing
// it back gives an equal value.
//
// The region lives while some holder in any process has it open; one that
// ended in any way, a crash included, leaves no value behind (see
// `platform::SharedMemoryRegion`). Not locked: a holder is used by one thread.
class SharedMemoryManager {
 public:
  static constexpr std::size_t DEFAULT_SIZE = 1024;
  static constexpr std::size_t LENGTH_PREFIX_SIZE = 8;

  // Attaches to the region `name`, created with `size` bytes and no value when
  // no holder has it. A `size` below the length prefix fails with ValueError;
  // a failure of the system with std::system_error.
  explicit SharedMemoryManager(std::string name, std::size_t size = DEFAULT_SIZE);
  ~SharedMemoryManager() { release(); }
  SharedMemoryManager(const SharedMemoryManager&) = delete;
  SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

  // The stored value, or absent when the length field is 0. Bytes that do not
  // deserialize (a length field past the region's end included) fail with
  // ValueError.
  std::optional<Json> read() const;

  // Stores `value`, replacing any earlier one. A serialized form longer than
  // the region minus the prefix fails with ValueError "Data size exceeds the
  // size of the shared memory." and leaves the region unchanged; a text that
  // is no valid UTF-8 fails with ValueError as well.
  void write(const Json& value);

  // Detaches from the region; the last holder removes it. Safe to call again;
  // `read` and `write` then fail with RuntimeError.
  void release() noexcept;

  const std::string& name() const noexcept { return name_; }
  // The region's size as the system reports it.
  std::size_t size() const noexcept { return region_ ? region_->size() : 0; }
  // True when this holder created the region.
  bool is_creator() const noexcept { return creator_; }

  // The documented serialization, for callers that size their values.
  static std::string serialize(const Json& value);
  static Json deserialize(std::span<const std::byte> bytes);

 private:
  const platform::SharedMemoryRegion& attached() const;

  std::string name_;
  std::optional<platform::SharedMemoryRegion> region_;
  bool creator_ = false;
};

}  // namespace zepra::common
