# corvex_abi_entry_types(<target> <cmpi-include-dir>): compiles
# abi_entry_types.cpp against the CMPI headers in <cmpi-include-dir>;
# building the object library is the test.
set(CORVEX_ABI_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(corvex_abi_entry_types target inc)
  add_library(${target} OBJECT "${CORVEX_ABI_SOURCE_DIR}/abi_entry_types.cpp")
  target_include_directories(${target} PRIVATE "${inc}" "${PROJECT_SOURCE_DIR}/common")
  target_compile_options(${target} PRIVATE ${CORVEX_WARNINGS} -pedantic-errors)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF)
endfunction()
