// Streams over host files for the codec library.
#pragma once

#include <filesystem>

#include "archive/com_object.h"

namespace bit7z::abi {

// A whole file opened for reading, seekable; Read fills as much as asked unless the file ends.
class InFileStream final : public ComObject<InFileStream, IInStream, IStreamGetSize> {
 public:
  // Null when the file cannot be opened.
  static InFileStream* Open(const std::filesystem::path& path);
  // Null when the open file cannot be duplicated; the stream reads its own duplicate from offset 0.
  static InFileStream* Duplicate(int fd);

  HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) override;
  HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) override;
  HRESULT GetSize(std::uint64_t* size) override;
  bool Find(const Guid& iid, void** object);

 private:
  explicit InFileStream(int fd) : fd_(fd) {}
  ~InFileStream() override;
  int fd_;
  std::uint64_t position_ = 0;
};

// A file being written, through a descriptor the owner keeps and closes; seekable, so an archive's
// header can be written at its start at the end.
class OutFileStream final : public ComObject<OutFileStream, IOutStream> {
 public:
  explicit OutFileStream(int fd) : fd_(fd) {}
  HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) override;
  HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* new_position) override;
  HRESULT SetSize(std::uint64_t size) override;
  bool Find(const Guid& iid, void** object);
  // The errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 private:
  ~OutFileStream() override = default;
  int fd_;
  int error_ = 0;
};

}  // namespace bit7z::abi
