/*
 * Holds the self-update's progress behind one mutex shared by the copies of an UpdateState.
 * Writers change a single field or, through replace, begin_download and finish, several under one
 * lock. Readers receive copies, so no reference to the record outlives the lock.
 */
#include "update/update_state.hpp"

namespace tessaro::update {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Absent texts are written as null, so all seven keys are present in every answer.
nlohmann::ordered_json UpdateFields::to_json() const {
  return {{"status", status},
          {"percent", percent},
          {"error", text_or_null(error)},
          {"version", text_or_null(version)},
          {"download_url", text_or_null(download_url)},
          {"silent_args", silent_args},
          {"installer", text_or_null(installer)}};
}

// Use this when several fields must agree; separate status() and percent() calls may straddle a
// write.
UpdateFields UpdateState::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fields;
}

std::string UpdateState::status() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fields.status;
}

int UpdateState::percent() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->fields.percent;
}

void UpdateState::replace(UpdateFields fields) {
  std::lock_guard lock(shared_->mutex);
  shared_->fields = std::move(fields);
}

void UpdateState::set_status(std::string status) {
  std::lock_guard lock(shared_->mutex);
  shared_->fields.status = std::move(status);
}

void UpdateState::set_percent(int percent) {
  std::lock_guard lock(shared_->mutex);
  shared_->fields.percent = percent;
}

void UpdateState::set_error(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->fields.error = std::move(error);
}

// Version, address, arguments and installer path keep their values.
void UpdateState::begin_download() {
  std::lock_guard lock(shared_->mutex);
  shared_->fields.status = "downloading";
  shared_->fields.percent = 0;
  shared_->fields.error.reset();
}

void UpdateState::finish(bool ok, std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  if (ok) {
    shared_->fields.status = "ready";
    shared_->fields.percent = 100;
  } else {
    shared_->fields.status = "error";
  }
  // On a failure without a text, an error set earlier through set_error stays in place.
  if (error) shared_->fields.error = std::move(error);
}

}  // namespace tessaro::update
