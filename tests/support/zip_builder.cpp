/*
 * Collects entries through chainable calls and has libarchive turn them into a ZIP archive when
 * `bytes` or `write` is called. Names and link targets are passed on unchecked and in the order
 * they were added, which is how a test gets an archive with a path such as "../x". Building leaves
 * the entries untouched, so one builder can be written repeatedly.
 */
#include "support/zip_builder.hpp"

#include <fstream>
#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

namespace zepra::test {

ZipBuilder& ZipBuilder::file(std::string name, std::string content, unsigned mode) {
  entries_.push_back({Entry::FILE, std::move(name), std::move(content), mode});
  return *this;
}
ZipBuilder& ZipBuilder::directory(std::string name) {
  entries_.push_back({Entry::DIRECTORY, std::move(name), {}, 0755});
  return *this;
}
ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
  // A link's target travels in the `content` field and is never written as file data.
  entries_.push_back({Entry::SYMLINK, std::move(name), std::move(target), 0777});
  return *this;
}
ZipBuilder& ZipBuilder::store() {
  store_ = true;
  return *this;
}

std::string ZipBuilder::bytes() const {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_zip(a.get());
  if (store_) archive_write_set_options(a.get(), "zip:compression=store");
  std::string out;
  const auto opener = [](archive*, void*) { return ARCHIVE_OK; };
  // libarchive takes plain function pointers, so the lambda captures nothing and reaches `out`
  // through the `sink` argument. Returning `size` reports that all bytes were taken.
  const auto writer = [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  // A value of 1 turns off the padding of the last block, so the bytes end where the archive ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, opener, writer, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a.get()));
  }
  for (const Entry& e : entries_) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case Entry::FILE:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size belongs to the header, which is written before any data.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::DIRECTORY:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Entry::SYMLINK:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("zip entry ") + e.name + ": " +
                               archive_error_string(a.get()));
    }
    if (e.kind == Entry::FILE && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  // Closing sends the central directory through `writer`, so it has to happen before `out` is
  // returned.
  archive_write_close(a.get());
  return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const {
  const std::string data = bytes();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zepra::test
