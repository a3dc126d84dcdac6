#pragma once
// The file work of the team files routes, all blocking: the team's files root (its asset folder
// or its lead agent's workspace), client paths kept inside it (no "..", no absolute path, no
// link leading out), and the listing, folder, upload, rename and delete operations.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq {
class SpoolFile;
}

namespace vq::http::team_files {

inline constexpr std::size_t kMaxListedEntries = 5000;
inline constexpr std::size_t kMaxUploadFileBytes = 52'428'800;
inline constexpr std::size_t kUploadBodyLimit = 52'690'944;

struct FilesRoot {
  std::filesystem::path path;  // canonical
  bool writable = true;
};

FilesRoot resolve_files_root(const std::filesystem::path& data_dir, const std::string& team_id);
// The relative path of plain names joined by "/" ("" for the root); throws the path messages.
std::string normalize_client_path(std::string_view path);

struct UploadedFile {
  std::string name;  // already checked
  std::shared_ptr<const SpoolFile> content;  // read while the request came in
};

// {"entries", "rootPath", "teamId", "truncated"}
nlohmann::json list_files(const std::filesystem::path& data_dir, const std::string& team_id,
                          const std::string& subpath);
// The entry of the new folder.
nlohmann::json make_folder(const std::filesystem::path& data_dir, const std::string& team_id,
                           const std::string& path);
// The entries of the stored files, in upload order.
nlohmann::json upload_files(const std::filesystem::path& data_dir, const std::string& team_id,
                            const std::string& dir_path, bool overwrite, const std::vector<UploadedFile>& files);
nlohmann::json rename_entry(const std::filesystem::path& data_dir, const std::string& team_id,
                            const std::string& from_path, const std::string& new_name, const std::string& to_path);
// The normalised path that was deleted.
std::string delete_entry(const std::filesystem::path& data_dir, const std::string& team_id, const std::string& path);

// The stored name of an uploaded file's name as sent, or none when it is refused.
std::optional<std::string> upload_file_name(std::string_view sent);
// "a.txt" -> "a_1.txt", "README" -> "README_1", ".env" -> ".env_1".
std::string numbered_name(const std::string& name, unsigned n);

}  // namespace vq::http::team_files
