#include "common/util/shared_memory_manager.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/util/error.hpp"

namespace zepra::common {
namespace {

std::uint64_t read_length(const std::byte* data) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < SharedMemoryManager::LENGTH_PREFIX_SIZE; ++i) {
    length = (length << 8) | std::to_integer<std::uint64_t>(data[i]);
  }
  return length;
}

void write_length(std::byte* data, std::uint64_t length) {
  for (std::size_t i = SharedMemoryManager::LENGTH_PREFIX_SIZE; i-- > 0;) {
    data[i] = static_cast<std::byte>(length & 0xff);
    length >>= 8;
  }
}

}  // namespace

SharedMemoryManager::SharedMemoryManager(std::string name, std::size_t size)
    : name_(std::move(name)) {
  if (size < LENGTH_PREFIX_SIZE) {
    throw ValueError("Shared memory size must be at least " + std::to_string(LENGTH_PREFIX_SIZE) +
                     " bytes, not " + std::to_string(size));
  }
  region_ = platform::SharedMemoryRegion::open_or_create(name_, size);
  creator_ = region_->created();
  if (creator_) write_length(region_->data(), 0);
}

void SharedMemoryManager::release() noexcept { region_.reset(); }

const platform::SharedMemoryRegion& SharedMemoryManager::attached() const {
  if (!region_) throw RuntimeError("Shared memory " + name_ + " was released.");
  if (region_->size() < LENGTH_PREFIX_SIZE) {
    throw ValueError("Shared memory " + name_ + " is smaller than its length prefix.");
  }
  return *region_;
}

std::string SharedMemoryManager::serialize(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    throw ValueError(std::string("Value cannot be stored in shared memory: ") + error.what());
  }
}

Json SharedMemoryManager::deserialize(std::span<const std::byte> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The JSON reader would take a NUL byte for the end of its input.
  const bool has_nul = text.find('\0') != std::string_view::npos;
  try {
    if (has_nul) throw ValueError("NUL byte");
    return Json::parse(text);
  } catch (const std::exception&) {
    throw ValueError("Shared memory holds no valid value (" + std::to_string(bytes.size()) +
                     " bytes).");
  }
}

std::optional<Json> SharedMemoryManager::read() const {
  const platform::SharedMemoryRegion& region = attached();
  const std::uint64_t length = read_length(region.data());
  if (length == 0) return std::nullopt;
  std::atomic_thread_fence(std::memory_order_acquire);
  // A length past the region's end leaves a cut value, which is an error.
  const std::size_t available = region.size() - LENGTH_PREFIX_SIZE;
  if (length > available) {
    throw ValueError("Shared memory holds no valid value (length " + std::to_string(length) +
                     " exceeds the region).");
  }
  return deserialize({region.data() + LENGTH_PREFIX_SIZE, static_cast<std::size_t>(length)});
}

void SharedMemoryManager::write(const Json& value) {
  const platform::SharedMemoryRegion& region = attached();
  const std::string bytes = serialize(value);
  if (bytes.size() > region.size() - LENGTH_PREFIX_SIZE) {
    throw ValueError("Data size exceeds the size of the shared memory.");
  }
  // A reader in another process sees either no value or the whole new one:
  // the length goes to 0 first and is set only after the bytes.
  write_length(region.data(), 0);
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(region.data() + LENGTH_PREFIX_SIZE, bytes.data(), bytes.size());
  std::atomic_thread_fence(std::memory_order_release);
  write_length(region.data(), bytes.size());
}

}  // namespace zepra::common
