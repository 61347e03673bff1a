// The archive layer over the 7-Zip codec library, loaded at run time: load the library from a path,
// extract a 7z archive into a folder, create a 7z archive from files. Every failure is a
// bit7z::BitException carrying a code (BitError) and a message; the install engine keeps both.
// Paths are Windows paths of the platform layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/library.h"

namespace bit7z {

enum class BitError : int {
  kLibraryNotLoaded = 1,       // the file is missing, not a library, or another account could change it
  kMissingExport = 2,          // an expected function is not exported
  kInterfaceMismatch = 3,      // the library reports an interface layout other than ours
  kFormatUnavailable = 4,      // the library has no handler for the format
  kCannotOpenArchive = 5,      // the archive file cannot be read
  kNotAnArchive = 6,
  kUnsupportedMethod = 7,
  kDataError = 8,
  kCrcError = 9,
  kUnexpectedEnd = 10,         // truncated archive
  kPasswordRequired = 11,      // encrypted, and no password was given
  kWrongPassword = 12,
  kUnsafeItem = 13,            // an item would land outside the folder, or is a link
  kCannotWriteItem = 14,       // an output file or folder cannot be made
  kCannotReadInput = 15,       // an input file of a new archive cannot be read
  kOperationFailed = 16,       // any other failure the library reports
};

class BitException : public std::runtime_error {
 public:
  BitException(BitError error, const std::string& message)
      : std::runtime_error(message), error_(error) {}
  BitError error() const noexcept { return error_; }
  // The numeric code (the BitError value).
  int code() const noexcept { return static_cast<int>(error_); }

 private:
  BitError error_;
};

namespace abi {
struct Api;
class InFileStream;
}

// The loaded codec library. It is loaded only from a file platform::LoadCheckedLibrary accepts (for a
// process with root's rights: root's, in folders only root can change), and only when it reports the
// interface layout declared here.
class Bit7zLibrary {
 public:
  explicit Bit7zLibrary(std::wstring_view library_path);
  ~Bit7zLibrary();
  Bit7zLibrary(const Bit7zLibrary&) = delete;
  Bit7zLibrary& operator=(const Bit7zLibrary&) = delete;

  // The library's version as it reports it: major << 16 | minor.
  std::uint32_t version() const;
  const abi::Api& api() const { return *api_; }

 private:
  platform::LoadedLibrary library_;
  std::unique_ptr<abi::Api> api_;
};

enum class BitFormat { SevenZip };

class BitExtractor {
 public:
  BitExtractor(const Bit7zLibrary& library, BitFormat format);

  void setPassword(std::wstring password) { password_ = std::move(password); }
  // Asked as the extraction goes on: once it answers true the extraction ends with
  // kOperationFailed, leaving what was written so far.
  void setStopRequest(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
  // Extracts every item of the archive into `out_folder` (created when missing). Item paths are
  // checked before anything is written: an absolute path, a drive letter, a ".." element or a link
  // item fails the whole extraction. Unix permission bits stored with an item are applied (never the
  // set-id bits).
  void extract(std::wstring_view archive_path, std::wstring_view out_folder) const;
  // The same from an open archive file (read from its start; the descriptor stays the caller's):
  // the very bytes whose digest the caller checked. `archive_name` names it in messages.
  void extract(int archive_fd, std::wstring_view archive_name, std::wstring_view out_folder) const;

 private:
  void ExtractStream(abi::InFileStream* in, const std::string& name, std::wstring_view out_folder) const;

  const Bit7zLibrary& library_;
  BitFormat format_;
  std::wstring password_;
  std::function<bool()> stopped_;
};

// One file or folder to put into a new archive, and its path inside the archive.
struct BitInputItem {
  std::wstring source_path;  // Windows path of a file or a folder (a folder adds itself and all below)
  std::wstring archive_path; // path inside the archive ('\' or '/'); empty: the source's file name
};

class BitCompressor {
 public:
  BitCompressor(const Bit7zLibrary& library, BitFormat format);

  // 0 stores, 9 is the strongest; -1 leaves the library's default.
  void setCompressionLevel(int level) { level_ = level; }
  // Writes a new archive (replacing the file) holding the items, with their Unix modes.
  void compress(const std::vector<BitInputItem>& items, std::wstring_view archive_path) const;

 private:
  const Bit7zLibrary& library_;
  BitFormat format_;
  int level_ = -1;
};

}  // namespace bit7z
