# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
# The Windows cross build finds the same header-only libraries through the
# include folder that cmake/mingw-w64.cmake prepares.
add_library(tessaro_deps INTERFACE)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDeps.cmake OPTIONAL)
else()
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(CURL REQUIRED)
  target_link_libraries(tessaro_deps INTERFACE Boost::headers Boost::url nlohmann_json::nlohmann_json fmt::fmt)
endif()
