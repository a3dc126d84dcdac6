#include "infra/task_records/task_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/error.hpp"
#include "common/fs/path_within.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::tasks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kPreviewLines = 20;
constexpr std::size_t kPreviewBytes = 4096;
constexpr std::size_t kSpillThreshold = 16384;

std::error_code errno_code() { return {errno, std::generic_category()}; }

[[noreturn]] void fail_at(std::string_view what, const stdfs::path& path, const std::error_code& ec) {
  throw Error(std::string(what) + path.string() + ": " + os_error_text(ec));
}

// lstat: the status of the path itself; none when it does not exist.
std::optional<struct stat> inspect(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  fail_at("failed to inspect ", path, errno_code());
}

void restrict_mode(const stdfs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) fail_at("failed to restrict ", path, errno_code());
}

void require_real_dir(const stdfs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw Error(dir.string() + ": " + os_error_text(errno_code()));
  if (!S_ISDIR(st.st_mode)) throw Error("task path is not a directory: " + dir.string());
}

// Step 7 of the atomic write, shared with the hardening walk.
void restrict_record_file(const stdfs::path& path) {
  const auto st = inspect(path);
  if (!st) fail_at("failed to inspect ", path, std::make_error_code(std::errc::no_such_file_or_directory));
  if (!S_ISREG(st->st_mode)) throw Error("task record is not a regular file: " + path.string());
  restrict_mode(path, 0600);
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string result_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

bool is_task_stream(std::string_view name) noexcept {
  for (auto s : kTaskStreams)
    if (s == name) return true;
  return false;
}

std::string_view task_status_name(TaskStatus status) noexcept {
  for (const auto& [value, text] : json::Enum<TaskStatus>::variants)
    if (value == status) return text;
  return "queued";
}

std::string_view execution_mode_name(ExecutionMode mode) noexcept {
  for (const auto& [value, text] : json::Enum<ExecutionMode>::variants)
    if (value == mode) return text;
  return "async";
}

Preview build_text_preview(std::string_view text) {
  Preview p;
  p.byte_count = text.size();
  std::size_t newlines = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++newlines;
    if (newlines == kPreviewLines && cut == text.size()) cut = i + 1;
  }
  p.line_count = newlines + ((!text.empty() && text.back() != '\n') ? 1 : 0);
  if (cut > kPreviewBytes) cut = kPreviewBytes;
  while (cut > 0 && cut < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  p.text = std::string(text.substr(0, cut));
  p.truncated = cut < text.size();
  return p;
}

std::optional<std::string> origin_session_id(const TaskRecord& record) {
  if (!record.origin) return std::nullopt;
  const auto& ctx = record.origin->context;
  if (ctx.is_object()) {
    const auto it = ctx.find("sessionId");
    if (it != ctx.end() && it->is_string()) {
      auto id = it->get<std::string>();
      if (id.empty()) return std::nullopt;
      return id;
    }
  }
  if (record.origin->kind == "session" && !record.origin->id.empty()) return record.origin->id;
  return std::nullopt;
}

stdfs::path task_record_path(const stdfs::path& data_dir, std::string_view task_id) {
  return task_dir_path(data_dir, task_id) / "task.json";
}

stdfs::path resolve_task_stream_path(const stdfs::path& data_dir, std::string_view task_id, std::string_view stream) {
  if (!is_task_stream(stream)) fail("INVALID_ARGUMENT", "unknown task stream " + std::string(stream));
  return task_dir_path(data_dir, task_id) / (std::string(stream) + ".log");
}

std::optional<TaskRecord> load_task_record_file(const stdfs::path& path) {
  std::error_code ec;
  auto text = read_file(path, ec, kMaxRecordBytes, Links::follow);
  if (!text) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    // A record is never near this size; the limit keeps a stray huge file out of memory.
    if (ec == std::errc::file_too_large)
      throw Error("failed to read " + path.string() + ": task record is larger than 64 MiB");
    fail_at("failed to read ", path, ec);
  }
  // Empty or only white space (U+3000 and U+00A0 as much as a space): no record yet.
  if (trim(*text).empty()) return std::nullopt;
  try {
    return json::from_text<TaskRecord>(*text);
  } catch (const std::exception& e) {
    throw Error("failed to parse " + path.string() + ": " + e.what());
  }
}

std::optional<TaskRecord> read_task_record(const stdfs::path& path) {
  const auto st = inspect(path);
  if (!st) return std::nullopt;
  if (S_ISLNK(st->st_mode)) throw Error("task record is not a regular file: " + path.string());
  if (!S_ISREG(st->st_mode)) return std::nullopt;
  const stdfs::path task_folder = path.parent_path();
  require_real_dir(task_folder);
  require_real_dir(task_folder.parent_path());
  return load_task_record_file(path);
}

TaskFile& TaskFile::operator=(TaskFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TaskFile::~TaskFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<TaskFile> open_task_stream(const stdfs::path& data_dir, std::string_view task_id,
                                         std::string_view stream) {
  const stdfs::path path = resolve_task_stream_path(data_dir, task_id, stream);
  // Only a regular file is a stream; a link is refused, anything else is no stream yet.
  const auto st = inspect(path);
  if (!st) return std::nullopt;
  if (S_ISLNK(st->st_mode)) throw Error("task record is not a regular file: " + path.string());
  if (!S_ISREG(st->st_mode)) return std::nullopt;
  require_real_dir(path.parent_path());
  require_real_dir(path.parent_path().parent_path());
  // The open decides, not the inspection: a link put there since makes it fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) fail_at("failed to open ", path, errno_code());
  TaskFile file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw Error(os_error_text(errno_code()));
  // The file opened must still be the regular file inspected (no swap in between).
  if (!S_ISREG(opened.st_mode) || opened.st_ino != st->st_ino || opened.st_dev != st->st_dev)
    fail("INVALID_ARGUMENT", "task stream must be a regular file");
  return file;
}

bool task_stream_exists(const stdfs::path& data_dir, std::string_view task_id, std::string_view stream) {
  try {
    return inspect(resolve_task_stream_path(data_dir, task_id, stream)).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void ensure_private_dir(const stdfs::path& dir) {
  auto st = inspect(dir);
  if (!st) {
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno != EEXIST) fail_at("failed to create ", dir, errno_code());
      st = inspect(dir);
      if (!st) fail_at("failed to create ", dir, std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
  if (st && !S_ISDIR(st->st_mode)) throw Error("task path is not a directory: " + dir.string());
  restrict_mode(dir, 0700);
}

void prepare_task_record_dirs(const stdfs::path& file) {
  const stdfs::path task_folder = file.parent_path();
  if (task_folder.empty()) throw Error("task record has no directory: " + file.string());
  const stdfs::path tasks_folder = task_folder.parent_path();
  if (tasks_folder.empty()) throw Error("task directory has no root: " + task_folder.string());
  const stdfs::path root = tasks_folder.parent_path();
  if (!root.empty()) {
    std::error_code ec;
    stdfs::create_directories(root, ec);
    if (ec) fail_at("failed to create ", root, ec);
  }
  ensure_private_dir(tasks_folder);
  ensure_private_dir(task_folder);
}

void write_task_file_atomically(const stdfs::path& target, std::string_view bytes) {
  const std::string name = target.filename().string();
  const stdfs::path temp = target.parent_path() / ((is_valid_utf8(name) ? name : std::string()) + ".tmp");
  if (const auto st = inspect(temp)) {
    if (!S_ISREG(st->st_mode)) throw Error("task temp is not a regular file: " + temp.string());
    if (::unlink(temp.c_str()) != 0) fail_at("failed to replace ", temp, errno_code());
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_at("failed to write ", temp, errno_code());
  if (::fchmod(fd, 0600) != 0) {
    const auto ec = errno_code();
    ::close(fd);
    fail_at("failed to restrict ", temp, ec);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = errno_code();
      ::close(fd);
      ::unlink(temp.c_str());
      fail_at("failed to write ", temp, ec);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto ec = errno_code();
    ::unlink(temp.c_str());
    fail_at("failed to replace ", target, ec);
  }
  restrict_record_file(target);
}

void harden_task_folder_tree(const stdfs::path& tasks_dir) {
  if (!inspect(tasks_dir)) return;
  ensure_private_dir(tasks_dir);
  std::error_code ec;
  stdfs::directory_iterator it(tasks_dir, ec);
  if (ec) fail_at("failed to read ", tasks_dir, ec);
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec) throw Error("failed to read task entry: " + os_error_text(type_ec));
    if (!stdfs::is_directory(st)) continue;
    ensure_private_dir(it->path());
    const stdfs::path record = it->path() / "task.json";
    const auto rst = inspect(record);
    if (!rst) continue;
    if (S_ISLNK(rst->st_mode)) throw Error("task record is not a regular file: " + record.string());
    if (S_ISREG(rst->st_mode)) restrict_record_file(record);
  }
  if (ec) throw Error("failed to read task entry: " + os_error_text(ec));
}

std::string encode_task_record(const TaskRecord& record) { return json::to_text(record, 2); }

void spill_task_output(const stdfs::path& data_dir, TaskRecord& record) {
  if (record.execution_mode != ExecutionMode::async || !is_terminal(record.status) || record.output || !record.result)
    return;
  const nlohmann::json& value = record.result->value;
  const std::string text = result_text(value);
  Preview preview = build_text_preview(text);
  if (text.size() <= kSpillThreshold) {
    record.output = std::move(preview);
    return;
  }
  const stdfs::path output = resolve_task_stream_path(data_dir, record.task_id, "output");
  prepare_task_record_dirs(output);
  write_task_file_atomically(output, text);
  for (std::string_view stream : {std::string_view("stdout"), std::string_view("stderr")}) {
    if (!value.is_object()) break;
    const auto it = value.find(std::string(stream));
    if (it == value.end() || !it->is_string()) continue;
    const stdfs::path path = resolve_task_stream_path(data_dir, record.task_id, stream);
    if (const auto st = inspect(path)) {
      if (S_ISLNK(st->st_mode)) throw Error("task record is not a regular file: " + path.string());
      if (S_ISREG(st->st_mode)) continue;
    }
    write_task_file_atomically(path, it->get<std::string>());
  }
  nlohmann::json kept = nlohmann::json::object();
  if (value.is_object() && value.contains("validation")) kept["validation"] = value["validation"];
  record.result->value = std::move(kept);
  record.output = std::move(preview);
}

TaskArtifactRef build_task_artifact_ref(std::string_view task_id, std::size_t position, const stdfs::path& root,
                                        std::string_view relative_path, std::string_view mime_type) {
  std::error_code ec;
  const stdfs::path canon_root = stdfs::canonical(root, ec);
  if (ec) fail("INVALID_ARTIFACT", "artifact root is unavailable: " + os_error_text(ec));
  if (!stdfs::is_directory(canon_root, ec)) fail("INVALID_ARTIFACT", "artifact root must be a directory");

  std::string rel(trim(relative_path));
  const auto first = rel.find_first_not_of("/\\");
  rel = first == std::string::npos ? std::string() : rel.substr(first);
  for (char& c : rel)
    if (c == '\\') c = '/';
  bool bad = rel.empty() || rel.find('\0') != std::string::npos;
  for (std::size_t pos = 0; !bad && pos <= rel.size();) {
    const auto slash = rel.find('/', pos);
    const std::string_view part = std::string_view(rel).substr(pos, slash == std::string::npos ? rel.npos : slash - pos);
    if (part == "." || part == "..") bad = true;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (bad) fail("INVALID_ARTIFACT", "artifact path must stay inside its authorized root");

  const stdfs::path file = stdfs::canonical(canon_root / rel, ec);
  if (ec) fail("INVALID_ARTIFACT", "artifact file is unavailable: " + os_error_text(ec));
  std::error_code type_ec;
  if (!path_within(canon_root, file) || file == canon_root || !stdfs::is_regular_file(file, type_ec))
    fail("INVALID_ARTIFACT", "artifact file escaped its authorized root");
  const std::string name = file.filename().string();
  if (!is_valid_utf8(name)) fail("INVALID_ARTIFACT", "artifact file name is not valid UTF-8");

  TaskArtifactRef ref;
  ref.uri = task_artifact_uri(task_id, position, name);
  ref.path = rel;
  ref.name = name;
  ref.mime_type = std::string(mime_type);
  ref.absolute_path = file.string();
  ref.root = canon_root.string();
  return ref;
}

}  // namespace vq::tasks
