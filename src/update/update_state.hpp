// `update_state`, the progress record of the self-update, and `update_offer`,
// what the last check offered. The download writes the record from a worker
// thread while the progress route reads it on the loop, so every field is
// read and written under the record's small lock: no reader ever sees half a
// text. Copies of an UpdateState share one record (the download holds one).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaro::update {

struct UpdateFields {
  std::string status = "idle";  // idle, starting, downloading, ready, error, installing
  int percent = 0;              // 0 to 100
  std::optional<std::string> error;
  std::optional<std::string> version;
  std::optional<std::string> download_url;
  std::vector<std::string> silent_args;
  std::optional<std::string> installer;  // full path of the downloaded file
  // The digest the file must have, checked again right before the
  // hand-over; not part of the progress answer.
  std::optional<std::string> sha256;

  // The seven fields in their order, as the progress route answers them.
  nlohmann::ordered_json to_json() const;
};

class UpdateState {
 public:
  UpdateState() : shared_(std::make_shared<Shared>()) {}

  UpdateFields snapshot() const;
  nlohmann::ordered_json to_json() const { return snapshot().to_json(); }
  std::string status() const;
  int percent() const;

  // A new start replaces the whole record at once.
  void replace(UpdateFields fields);
  void set_status(std::string status);
  void set_percent(int percent);
  void set_error(std::optional<std::string> error);
  // The start of a download: "downloading", 0 and no error, in one step.
  void begin_download();
  // The end of a download: "ready" with 100, or "error" with the last text.
  void finish(bool ok, std::optional<std::string> error);

 private:
  struct Shared {
    mutable std::mutex mutex;
    UpdateFields fields;
  };
  std::shared_ptr<Shared> shared_;
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> download_url;  // absent when the manifest names none
  std::vector<std::string> silent_args;
  // Lower-case hex digest of the file when the manifest gives one.
  std::optional<std::string> sha256;
};

}  // namespace tessaro::update
