/*
 * Reads the two grouping files of dump_aggregates. read_whole_file loads the file, LineSplitter
 * hands out its lines, check_header compares the first line exactly, and read_rows splits each
 * later line into tokens and passes any non-empty token list to a per-format callback that returns
 * an error text or nothing. The two public readers differ only in prefix, header and callback.
 * They write straight into the caller's map, so rows inserted before a failing row stay in it.
 */
#include "headsup/upi/class_maps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/numtext.h"
#include "common/parse.h"
#include "common/platform.h"
#include "common/text.h"
#include "headsup/upi/export_file.h"

namespace kv {

namespace {

std::unexpected<std::string> fail(std::string_view prefix, std::string text) {
  return std::unexpected(std::string(prefix) + ": " + std::move(text));
}

// The whole file, or the system's description of why it cannot be read. Only regular
// files are read: a FIFO or a device under the name would block or never end.
std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(std::string("a path cannot hold a NUL byte"));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so fstat can reject it before
  // any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(platform::os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory gets the system's EISDIR text; every other non-regular kind gets a fixed text.
    return std::unexpected(std::string(S_ISDIR(st.st_mode) ? platform::os_error_text(EISDIR) : "not a regular file"));
  }
  std::string bytes;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(platform::os_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The check runs once over the whole content, so one bad byte anywhere rejects the file.
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// Hands out the lines of a text: each ends at "\n", a "\r" right before it is dropped,
// a last line without "\n" counts.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    // A text ending in "\n" yields no empty last line: "a\r\nb\n" gives "a", then "b", then
    // nothing.
    if (rest_.empty()) return std::nullopt;
    std::string_view line = rest_;
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
      rest_ = {};
    } else {
      line = rest_.substr(0, end);
      rest_.remove_prefix(end + 1);
      // Only a line ended by "\n" loses its "\r"; a last unterminated line keeps it.
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return line;
  }

 private:
  std::string_view rest_;
};

std::expected<void, std::string> check_header(std::string_view prefix, std::optional<std::string_view> first,
                                              std::string_view header) {
  if (!first) return fail(prefix, "bad header None");
  if (*first != header) return fail(prefix, "bad header Some(" + debug_quote(*first) + ")");
  return {};
}

// Reads the file, checks its header and hands the tokens of every row that has any to
// `row` (a text without its prefix on failure); every error carries the prefix.
template <class RowFn>
std::expected<void, std::string> read_rows(const std::string& path, std::string_view prefix, std::string_view header,
                                           RowFn&& row) {
  auto text = read_whole_file(path);
  if (!text) return fail(prefix, std::move(text.error()));
  LineSplitter lines(*text);
  // An empty file reaches the header check with no line and fails with "bad header None".
  if (auto ok = check_header(prefix, lines.next(), header); !ok) return ok;
  while (const auto line = lines.next()) {
    const std::vector<std::string_view> tokens = split_ws(*line);
    // Lines holding only white space are skipped, not passed to the callback.
    if (tokens.empty()) continue;
    if (std::optional<std::string> error = row(tokens)) return fail(prefix, std::move(*error));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> read_class_map(const std::string& path, ClassMap& map) {
  return read_rows(path, "classmap", "classmap 1",
                   [&](const std::vector<std::string_view>& tokens) -> std::optional<std::string> {
                     // "C" rows are skipped whatever follows the tag.
                     if (tokens[0] == "C") return std::nullopt;
                     if (tokens[0] != "M") return "unknown row " + std::string(tokens[0]);
                     if (tokens.size() < 2) return "M row without key";
                     HandClasses ids{};
                     std::size_t count = 0;
                     // Ids past 1326 are still counted but not stored, so the error gives the true
                     // count: 1330 ids gives "has 1330 ids, want 1326".
                     for (std::size_t i = 2; i < tokens.size(); ++i) {
                       auto id = parse_u8(tokens[i]);
                       if (!id) return std::move(id.error());
                       if (count < ids.size()) ids[count] = *id;
                       ++count;
                     }
                     if (count != NUM_COMBOS) {
                       return "key " + std::string(tokens[1]) + " has " + fmt_u64(count) + " ids, want 1326";
                     }
                     // A later row with the same key replaces the earlier one's ids.
                     map.keys.insert_or_assign(std::string(tokens[1]), ids);
                     return std::nullopt;
                   });
}

std::expected<void, std::string> read_line_map(const std::string& path, LineMap& map) {
  return read_rows(
      path, "linemap", "linemap 1", [&](const std::vector<std::string_view>& tokens) -> std::optional<std::string> {
        if (tokens[0] != "K") return "unknown row " + std::string(tokens[0]);
        // A name with no classes is accepted and stores an empty vector.
        if (tokens.size() < 2) return "K row without a path";
        std::vector<uint32_t> classes;
        classes.reserve(tokens.size() - 2);
        for (std::size_t i = 2; i < tokens.size(); ++i) {
          auto c = parse_u32(tokens[i]);
          if (!c) return std::move(c.error());
          // The bound applies before class_count grows, so one huge class cannot size the export's
          // tables.
          if (*c > MAX_LINE_CLASS) {
            return "line class " + fmt_u64(*c) + " is above the largest allowed, " + fmt_u64(MAX_LINE_CLASS);
          }
          // The count also grows for rows later replaced: rows naming classes 3 and then 7 give 8,
          // even if the row with 7 is overwritten.
          map.class_count = std::max<uint64_t>(map.class_count, uint64_t{*c} + 1);
          classes.push_back(*c);
        }
        map.lines.insert_or_assign(std::string(tokens[1]), std::move(classes));
        return std::nullopt;
      });
}

}  // namespace kv
