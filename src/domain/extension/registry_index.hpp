#pragma once
// The extension registry index as fetched: the whole document (`RemoteRegistry`) and one listed
// package (`RemotePackage`), read strictly by their exact camelCase keys. A document that does
// not read is refused whole; no partial package list ever leaves the reader.
#include "common/json/strict.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::extension {

struct RemotePackage {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  bool official = false;
  std::string archive_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  // Held as generic members; absent reads as none.
  std::map<std::string, nlohmann::json> capabilities;
  std::map<std::string, std::uint64_t> counts;
  friend bool operator==(const RemotePackage&, const RemotePackage&) = default;
};

struct RemoteRegistry {
  std::uint32_t schema_version = 0;
  std::vector<RemotePackage> packages;
  friend bool operator==(const RemoteRegistry&, const RemoteRegistry&) = default;
};

// Reads the fetched bytes. Throws vq::json::Error (its text ends with the line and column).
RemoteRegistry parse_remote_registry(std::string_view bytes);

// The package as a generic object with the index's keys (for catalogue entries).
nlohmann::json remote_package_value(const RemotePackage& package);

}  // namespace vq::extension

namespace vq::json {

template <>
struct Record<extension::RemotePackage> {
  using T = extension::RemotePackage;
  static constexpr std::string_view name = "RemotePackage";
  // A package given as an array names all eleven values; a shorter one refuses the index.
  static constexpr bool array_needs_all_fields = true;
  static constexpr auto fields = std::tuple{req("id", &T::id),
                                            req("name", &T::name),
                                            req("version", &T::version),
                                            opt("description", &T::description),
                                            opt("author", &T::author),
                                            def("official", &T::official),
                                            req("archiveUrl", &T::archive_url),
                                            opt("sha256", &T::sha256),
                                            opt("size", &T::size),
                                            def("capabilities", &T::capabilities),
                                            def("counts", &T::counts)};
};

template <>
struct Record<extension::RemoteRegistry> {
  using T = extension::RemoteRegistry;
  static constexpr std::string_view name = "RemoteRegistry";
  static constexpr auto fields = std::tuple{req("schemaVersion", &T::schema_version), req("packages", &T::packages)};
};

}  // namespace vq::json
