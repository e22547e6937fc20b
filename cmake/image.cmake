# The ARM boot program, built once per architecture baseline by the separate
# project in cmake/image/ with the cross toolchain. Each build installs, into
# ${KOVRA_IMAGE_LIB_DIR}/<arch>/, what kovra-mkimage links an image from:
#   boot.o                  the boot program (ld -r, with the armel libfdt)
#   console-none.o          debug_console_put that emits nothing (shipped)
#   console-semihosting.o   debug_console_put through semihosting (tests)
#   image.ld                the image's linker script
include(ExternalProject)

set(KOVRA_IMAGE_ARCHES armv7 armv4 CACHE STRING "Architecture baselines of the boot program")
set(KOVRA_IMAGE_LIB_DIR ${CMAKE_BINARY_DIR}/image CACHE INTERNAL "")
# scripts/setup.sh unpacks the armel libfdt (archive and headers) into the
# build folder it is given: KOVRA_BUILD=<build folder>, build/ by default.
set(KOVRA_LIBFDT_ARCHIVE ${CMAKE_BINARY_DIR}/armel-libfdt/libfdt.a CACHE FILEPATH
    "armel libfdt.a linked into the boot program (unpacked by scripts/setup.sh)")
get_filename_component(kovra_libfdt_dir ${KOVRA_LIBFDT_ARCHIVE} DIRECTORY)
if(NOT EXISTS ${KOVRA_LIBFDT_ARCHIVE} OR NOT EXISTS ${kovra_libfdt_dir}/include/libfdt.h)
  message(FATAL_ERROR "The armel libfdt is missing (${KOVRA_LIBFDT_ARCHIVE} with include/libfdt.h "
    "beside it). Unpack it into this build folder first:\n"
    "  KOVRA_BUILD=${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/scripts/setup.sh")
endif()

set(kovra_image_targets)
foreach(arch ${KOVRA_IMAGE_ARCHES})
  ExternalProject_Add(kovra_image_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/cmake/image
    BINARY_DIR ${CMAKE_BINARY_DIR}/image-build/${arch}
    INSTALL_DIR ${KOVRA_IMAGE_LIB_DIR}/${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
      -DKOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DKOVRA_ARCH=${arch}
      -DKOVRA_LIBFDT_ARCHIVE=${KOVRA_LIBFDT_ARCHIVE}
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD OFF)
  list(APPEND kovra_image_targets kovra_image_${arch})
endforeach()
add_custom_target(kovra_image_libs ALL DEPENDS ${kovra_image_targets})
# Running the tool needs the boot program; building it first keeps
# `cmake --build build --target kovra-mkimage` enough to make images.
if(TARGET kovra-mkimage)
  add_dependencies(kovra-mkimage kovra_image_libs)
endif()
