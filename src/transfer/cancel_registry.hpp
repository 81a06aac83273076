#pragma once
// The cancellation registry: cancel flags of running uploads and downloads by
// text key. The lock is held only for one lookup, insert, set or removal.
#include "main/app_state.hpp"

#include <string>
#include <string_view>

namespace harbelle {

// "upload-part:" + task id + ":" + attempt id: the flag of one part attempt.
std::string part_attempt_key(std::string_view task_id, std::string_view attempt_id);

// The flag under `key`, inserted (reading false) when missing. A flag set
// before the work subscribed reads true at once.
Flag subscribe_cancel(CancelRegistry& registry, const std::string& key);
// Sets the flag under `key` to true, inserting it first when missing.
void cancel_key(CancelRegistry& registry, const std::string& key);
// Removes the entry under `key`; holders of the flag keep it and are not woken.
void remove_key(CancelRegistry& registry, const std::string& key);
// Removes the entry and wakes its holders: for a download a removed entry
// means cancelled, so its flag is set on the way out.
void close_key(CancelRegistry& registry, const std::string& key);
// Removes every attempt key of `task_id` (exact prefix with the colon), then
// the task's own key.
void finish_upload_keys(CancelRegistry& registry, const std::string& task_id);

}  // namespace harbelle
