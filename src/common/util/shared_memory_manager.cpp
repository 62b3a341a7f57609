#include "common/util/shared_memory_manager.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "common/util/error.hpp"

namespace zepra::common {
namespace {

// The length field is read and written as one atomic 8-byte word (the region
// starts on a page boundary), so that a reader in another process that sees a
// length also sees the bytes written before it.
std::atomic_ref<std::uint64_t> length_word(std::byte* data) {
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(data));
}

std::uint64_t read_length(std::byte* data) {
  const std::uint64_t word = length_word(data).load(std::memory_order_acquire);
  unsigned char bytes[SharedMemoryManager::LENGTH_PREFIX_SIZE];
  std::memcpy(bytes, &word, sizeof bytes);
  std::uint64_t length = 0;
  for (const unsigned char byte : bytes) length = (length << 8) | byte;
  return length;
}

void write_length(std::byte* data, std::uint64_t length) {
  unsigned char bytes[SharedMemoryManager::LENGTH_PREFIX_SIZE];
  for (std::size_t i = sizeof bytes; i-- > 0;) {
    bytes[i] = static_cast<unsigned char>(length & 0xff);
    length >>= 8;
  }
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof bytes);
  length_word(data).store(word, std::memory_order_release);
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
  std::memcpy(region.data() + LENGTH_PREFIX_SIZE, bytes.data(), bytes.size());
  write_length(region.data(), bytes.size());
}

}  // namespace zepra::common
