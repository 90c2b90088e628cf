// A save's file through the platform layer's replacing writer.
#include "headsup/save/atomic_file.h"

#include <cerrno>
#include <string_view>

#include "common/platform.h"

namespace kv {

namespace {

constexpr std::size_t FILE_BUFFER_BYTES = 8192;

// The texts the save verbs show: the system's description of a failed call, a
// refusal of a special file, or the writer's own line for a busy path, a shared
// folder's link, a rename or a folder sync.
std::unexpected<SaveError> failed(const platform::WriteFailure& f) {
  using Kind = platform::WriteFailure::Kind;
  switch (f.kind) {
    case Kind::NotRegular:
    case Kind::PartNotRegular:
      return save_error(SaveErrorKind::Other, f.path + " exists and is not a regular file");
    case Kind::Busy:
    case Kind::SharedLink:
      return save_error(SaveErrorKind::Other, f.text());
    case Kind::System:
      break;
  }
  if (f.step == platform::FileCall::Rename || f.step == platform::FileCall::SyncFolder ||
      f.step == platform::FileCall::CreateFolder)
    return save_error(SaveErrorKind::Other, f.text());
  return save_error(SaveErrorKind::Other, platform::os_error_text(f.error));
}

}  // namespace

SaveResult<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return save_error(SaveErrorKind::Other, platform::os_error_text(ENOENT));
  // The folder must exist: a save is written where the system can put it, and a
  // checkpoint creates its folder before it comes here.
  auto file = platform::ReplacingFile::create(path, platform::ParentFolders::MustExist);
  if (!file) return failed(file.error());
  std::unique_ptr<AtomicFile> out(new AtomicFile(std::move(*file)));
  out->buffer_.reserve(FILE_BUFFER_BYTES);
  return out;
}

SaveResult<void> AtomicFile::flush_buffer() {
  auto r = file_.write(std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
  buffer_.clear();
  if (!r) return failed(r.error());
  return {};
}

SaveResult<void> AtomicFile::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > FILE_BUFFER_BYTES) {
    if (auto r = flush_buffer(); !r) return r;
    if (bytes.size() >= FILE_BUFFER_BYTES) {
      // Large pieces go straight to the file.
      if (auto r = file_.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !r)
        return failed(r.error());
      return {};
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

SaveResult<void> AtomicFile::commit() {
  if (auto r = flush_buffer(); !r) return r;
  if (auto r = file_.commit(); !r) return failed(r.error());
  return {};
}

}  // namespace kv
