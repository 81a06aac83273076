# The network probe verifies TLS against a root set carried by the executable,
# never the machine's store. The set is the Mozilla root program's copy that
# Debian's ca-certificates package installs; it is turned into a source file at
# build time, so updating that package and rebuilding refreshes the roots.
#
# Included from the top-level CMakeLists.txt after harbelle_core; the same file
# runs in script mode (cmake -P) as the generator.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: ROOTS_DIR (folder of .crt files) and OUT (the .cpp to write).
  file(GLOB certs LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
  list(SORT certs)  # stable output: the same package gives the same file
  set(pem "")
  set(count 0)
  foreach(cert IN LISTS certs)
    file(STRINGS "${cert}" lines)
    set(inside FALSE)
    set(block "")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "-----BEGIN CERTIFICATE-----")
        set(inside TRUE)
        set(block "${line}\n")
      elseif(inside AND line STREQUAL "-----END CERTIFICATE-----")
        string(APPEND pem "${block}${line}\n")
        math(EXPR count "${count} + 1")
        set(inside FALSE)
      elseif(inside)
        if(NOT line MATCHES "^[A-Za-z0-9+/=]*$")
          message(FATAL_ERROR "netprobe roots: unexpected text inside a certificate in ${cert}")
        endif()
        string(APPEND block "${line}\n")
      endif()
    endforeach()
    if(inside)
      message(FATAL_ERROR "netprobe roots: unterminated certificate in ${cert}")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "netprobe roots: no certificate found in ${ROOTS_DIR}")
  endif()
  set(text "// Generated at build time from the ca-certificates package. Do not edit.\n")
  string(APPEND text "#include \"netprobe/builtin_roots.hpp\"\n\nnamespace harbelle::netprobe {\n\n")
  string(APPEND text "namespace {\nconstexpr char kRootsPem[] = R\"pem(${pem})pem\";\n}  // namespace\n\n")
  string(APPEND text "std::string_view builtin_root_pem() { return {kRootsPem, sizeof kRootsPem - 1}; }\n")
  string(APPEND text "std::size_t builtin_root_count() { return ${count}; }\n\n}  // namespace harbelle::netprobe\n")
  # Write beside and swap in only on change: an unchanged set rebuilds nothing.
  file(WRITE "${OUT}.tmp" "${text}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(HARBELLE_NETPROBE_ROOTS_DIR "/usr/share/ca-certificates/mozilla"
    CACHE PATH "Folder of the public root certificates (.crt) built into the network probe")
if(NOT IS_DIRECTORY "${HARBELLE_NETPROBE_ROOTS_DIR}")
  message(FATAL_ERROR "The network probe's root set needs ${HARBELLE_NETPROBE_ROOTS_DIR} (package ca-certificates)")
endif()
file(GLOB netprobe_root_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${HARBELLE_NETPROBE_ROOTS_DIR}/*.crt")
set(netprobe_roots_cpp "${CMAKE_BINARY_DIR}/generated/netprobe_roots.cpp")
add_custom_command(
  OUTPUT "${netprobe_roots_cpp}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${HARBELLE_NETPROBE_ROOTS_DIR} -DOUT=${netprobe_roots_cpp}
          -P "${CMAKE_CURRENT_LIST_FILE}"
  # The folder itself too: its time stamp changes when a root is removed.
  DEPENDS "${HARBELLE_NETPROBE_ROOTS_DIR}" ${netprobe_root_files} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Building the network probe's root set"
  VERBATIM)
target_sources(harbelle_core PRIVATE "${netprobe_roots_cpp}")

# Host names of probe addresses are converted to their ASCII form (IDNA).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
target_link_libraries(harbelle_core PUBLIC PkgConfig::IDN2)
