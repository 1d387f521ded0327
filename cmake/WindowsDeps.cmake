# What `tessaro_deps` carries in the Windows cross build (cmake/mingw-w64.cmake).
# Debian has no mingw builds of Boost, fmt or CLI11, so the header-only forms
# of the Linux build's own /usr/include copies are used, and Boost.URL, a
# compiled library on Linux, is built here from its src.hpp (Process v2's
# compiled part comes from src/core on both systems).

set(TESSARO_WIN_DEPS_DIR ${CMAKE_BINARY_DIR}/windows-deps)

# Never put /usr/include itself on the path (its glibc headers would shadow
# mingw's): a folder of links to just the libraries we use.
set(_tessaro_win_links ${TESSARO_WIN_DEPS_DIR}/include)
file(MAKE_DIRECTORY ${_tessaro_win_links})
foreach(lib boost nlohmann fmt CLI stb)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "Windows build: /usr/include/${lib} is missing; run scripts/install-deps.sh")
  endif()
  if(NOT EXISTS ${_tessaro_win_links}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${_tessaro_win_links}/${lib} SYMBOLIC)
  endif()
endforeach()

# Boost 1.81 fixes, all in this one place. Each corrected header is generated
# from the installed one and placed ahead of it on the include path; the
# configure step stops when a header no longer has the text it corrects.
#  1. cmake/mingw-include/Windows.h: Process v2 includes <Windows.h>, mingw
#     ships windows.h.
#  2. Process v2's environment.hpp, in its Windows branch: process_environment
#     calls build_env(sv, "") / build_env(sv, L""), which matches no overload
#     and breaks every file that includes the header; and environment::value's
#     converting assignment (taken on Windows for every narrow string, its own
#     strings being wide) writes `source.size` for `source.size()`.
#  3. Process v2's Windows process handle: async_wait ignores per-operation
#     cancellation (the object-handle wait beneath it does not support it),
#     so a time-out around a child's wait never fires. The fix cancels the
#     handle's wait when the operation's cancellation slot is triggered, and
#     removes that handler again when the wait completes (a later
#     cancellation of the caller would otherwise reach a handle that is gone:
#     heap corruption seen under Wine).
set(_tessaro_win_patched ${TESSARO_WIN_DEPS_DIR}/patched)

# Replaces `from` by `to` in the working copy of the header (one call per fix,
# so that texts with semicolons survive).
function(tessaro_fix_boost_text header from to)
  string(FIND "${_tessaro_fix_text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Windows build: /usr/include/${header} no longer contains\n${from}\n"
                        "check whether this Boost still needs the fixes in cmake/WindowsDeps.cmake")
  endif()
  string(REPLACE "${from}" "${to}" replaced "${_tessaro_fix_text}")
  set(_tessaro_fix_text "${replaced}" PARENT_SCOPE)
endfunction()

function(tessaro_write_fixed_header header)
  get_filename_component(dir ${_tessaro_win_patched}/${header} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  # Through a scratch file so that an unchanged copy keeps its time stamp and
  # a new configure does not rebuild everything.
  file(WRITE ${_tessaro_win_patched}/${header}.new "${_tessaro_fix_text}")
  file(COPY_FILE ${_tessaro_win_patched}/${header}.new ${_tessaro_win_patched}/${header} ONLY_IF_DIFFERENT)
  file(REMOVE ${_tessaro_win_patched}/${header}.new)
endfunction()

set(_header boost/process/v2/environment.hpp)
file(READ /usr/include/${_header} _tessaro_fix_text)
tessaro_fix_boost_text(${_header} "unicode_env{build_env(sv,  \"\")}" "unicode_env{build_env(sv)}")
tessaro_fix_boost_text(${_header} "unicode_env{build_env(sv, L\"\")}" "unicode_env{build_env(sv)}")
tessaro_fix_boost_text(${_header} "source.data(), source.size);" "source.data(), source.size());")
tessaro_write_fixed_header(${_header})

set(_header boost/process/v2/detail/process_handle_windows.hpp)
file(READ /usr/include/${_header} _tessaro_fix_text)
tessaro_fix_boost_text(${_header} [=[
        template<typename Self>
        void operator()(Self &&self)
        {
            handle.async_wait(std::move(self));
        }

        template<typename Self>
        void operator()(Self &&self, error_code ec)
        {
            native_exit_code_type exit_code{};
            if (!ec)
                detail::get_exit_code_(handle.native_handle(), exit_code, ec);
            std::move(self).complete(ec, exit_code);
        }]=] [=[
        template<typename Self>
        void operator()(Self &&self)
        {
            // (fixed for the Windows build: see cmake/WindowsDeps.cmake)
            auto slot = self.get_cancellation_state().slot();
            if (slot.is_connected())
                slot.assign([&h = handle](BOOST_PROCESS_V2_ASIO_NAMESPACE::cancellation_type)
                            {
                                error_code ignored;
                                h.cancel(ignored);
                            });
            handle.async_wait(std::move(self));
        }

        template<typename Self>
        void operator()(Self &&self, error_code ec)
        {
            // The cancellation handler above refers to the handle: remove it
            // before completing, so that a later cancellation of the caller
            // never reaches a handle that is gone.
            self.get_cancellation_state().slot().clear();
            native_exit_code_type exit_code{};
            if (!ec)
                detail::get_exit_code_(handle.native_handle(), exit_code, ec);
            std::move(self).complete(ec, exit_code);
        }]=])
tessaro_write_fixed_header(${_header})

add_library(tessaro_win_headers INTERFACE)
target_include_directories(tessaro_win_headers SYSTEM INTERFACE
  ${CMAKE_CURRENT_LIST_DIR}/mingw-include
  ${_tessaro_win_patched}
  ${_tessaro_win_links})
target_compile_definitions(tessaro_win_headers INTERFACE
  FMT_HEADER_ONLY
  BOOST_ALL_NO_LIB
  BOOST_PROCESS_USE_STD_FS
  _WIN32_WINNT=0x0A00
  WIN32_LEAN_AND_MEAN
  NOMINMAX
  # wingdi.h defines ERROR, OPAQUE, TRANSPARENT... as macros, which breaks
  # ordinary enumerators in portable code. A win32/ file that draws (the tray
  # icon) does #undef NOGDI before including <windows.h>.
  NOGDI)
# Beast and coroutine files exceed COFF's section limit, at -O0 above all.
target_compile_options(tessaro_win_headers INTERFACE -Wa,-mbig-obj)

# Boost.URL is a compiled library on Linux; here its sources are built once.
file(CONFIGURE OUTPUT ${TESSARO_WIN_DEPS_DIR}/boost_url_src.cpp
     CONTENT "// Boost.URL compiled once for the Windows build.\n#include <boost/url/src.hpp>\n")
add_library(tessaro_win_boost_url STATIC ${TESSARO_WIN_DEPS_DIR}/boost_url_src.cpp)
target_link_libraries(tessaro_win_boost_url PRIVATE tessaro_win_headers)
target_compile_features(tessaro_win_boost_url PRIVATE cxx_std_20)

target_link_libraries(tessaro_deps INTERFACE
  tessaro_win_headers
  tessaro_win_boost_url
  ws2_32 mswsock bcrypt ntdll winhttp iphlpapi user32 shell32 advapi32 ole32)
# A self-contained tessaro.exe: the C++ runtime and winpthreads linked in, so
# it needs only the system's own DLLs.
target_link_options(tessaro_deps INTERFACE -static)
