/*
 * Moves work onto the thread that initialised GTK. init_gtk records that thread, and the two
 * hand-over functions compare against it: on it they run the function directly, elsewhere they
 * queue an idle callback. Queued work runs only while a main loop is iterating there. One function
 * waits for a result through a shared Call, the other returns at once.
 */
#include "shell/gtk/gtk_thread.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaro::gtk {

namespace {

std::mutex g_init_mutex;
bool g_initialised = false;
std::thread::id g_gtk_thread;

struct Call {
  std::function<bool(std::string&)> fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string error;
};

gboolean run_call(gpointer data) {
  // The caller may have stopped waiting: the shared state outlives it.
  auto* holder = static_cast<std::shared_ptr<Call>*>(data);
  // The idle source carries a heap-allocated shared_ptr; copying it before the delete keeps the
  // Call alive until this callback ends.
  std::shared_ptr<Call> call = *holder;
  delete holder;
  std::string error;
  bool ok = false;
  try {
    ok = call->fn(error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    std::lock_guard lock(call->mutex);
    call->done = true;
    call->ok = ok;
    call->error = error;
  }
  call->cv.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool init_gtk(std::string& error) {
  std::lock_guard lock(g_init_mutex);
  if (g_initialised) return true;
  // This has an effect only before GTK is initialised, so it must precede gtk_init_check.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "display grafico non disponibile";
    return false;
  }
  g_initialised = true;
  g_gtk_thread = std::this_thread::get_id();
  return true;
}

bool on_gtk_thread() { return g_initialised && std::this_thread::get_id() == g_gtk_thread; }

bool call_on_gtk_thread(std::function<bool(std::string&)> fn, std::string& error, std::chrono::milliseconds limit) {
  // Queuing from the GTK thread and then waiting would block the very loop that has to run the
  // callback.
  if (on_gtk_thread()) {
    try {
      return fn(error);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  g_idle_add(run_call, new std::shared_ptr<Call>(call));
  std::unique_lock lock(call->mutex);
  // The predicate also covers a callback that finished before the wait began. After a timeout `fn`
  // stays queued and may still run, so what it captures must outlive this call.
  if (!call->cv.wait_for(lock, limit, [&] { return call->done; })) {
    error = "la finestra non risponde";
    return false;
  }
  if (!call->ok) error = call->error;
  return call->ok;
}

void post_to_gtk_thread(std::function<void()> fn) {
  // Here `fn` runs before the return and its exceptions reach the caller, while run_posted
  // swallows them.
  if (on_gtk_thread()) {
    fn();
    return;
  }
  g_idle_add(run_posted, new std::function<void()>(std::move(fn)));
}

}  // namespace tessaro::gtk
