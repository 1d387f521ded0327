// Job Objects per child: the only way on Windows to reach grandchildren
// whose parent has already gone.
#include "platform/win32/child_jobs.hpp"

#include <mutex>
#include <set>

#include "platform/win32/wide_text.hpp"

namespace tessaro::platform::win32 {

namespace {

// Tracks live trees so that one call can end those whose child still runs. Each tree registers
// when built and leaves the set before its handles close, under the mutex the clean-up holds for
// its whole walk, so a visited tree keeps its handles open. Closing a job ends what is in it
// unless the destructor has first lifted that limit.
std::mutex g_trees_mutex;
std::set<ChildTree*> g_trees;

// A zero timeout polls without blocking; a null handle counts as still running.
bool ended_by_itself(HANDLE process) {
  return process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace

ChildTree::ChildTree(HANDLE job, HANDLE process) : job_(job) {
  if (process) {
    DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &process_,
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, 0);
  }
  std::lock_guard lock(g_trees_mutex);
  g_trees.insert(this);
}

ChildTree::~ChildTree() {
  {
    std::lock_guard lock(g_trees_mutex);
    g_trees.erase(this);
  }
  if (job_) {
    // Zeroed limits clear kill-on-close, so the close below spares what the child left; killed_ is
    // checked because a killed child's handle becomes signalled too.
    if (!killed_ && ended_by_itself(process_)) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    CloseHandle(job_);
  }
  if (process_) CloseHandle(process_);
}

void ChildTree::kill() {
  killed_ = true;
  if (job_) TerminateJobObject(job_, KILLED_EXIT_CODE);
  // Also when the job could not be used: at least the child itself ends.
  if (process_) TerminateProcess(process_, KILLED_EXIT_CODE);
}

HANDLE create_kill_on_close_job(std::string& error) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) {
    error = last_error_text();
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    error = last_error_text();
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

void kill_all_child_trees() {
  std::lock_guard lock(g_trees_mutex);
  for (ChildTree* tree : g_trees) {
    if (!ended_by_itself(tree->process_handle())) tree->kill();
  }
}

}  // namespace tessaro::platform::win32
