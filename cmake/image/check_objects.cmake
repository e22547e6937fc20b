# Checks of the boot program's objects, run after they are combined:
# - no GOT-relative relocation in our own objects (only libfdt may use the GOT,
#   which relocate_library_got fixes up);
# - no global constructors (.init_array / .ctors) anywhere;
# - no absolute address outside the few words meant to hold one (header,
#   ExtensionTable, start code's layout words, global_address_table, the GOT
#   fix-up's own link address): nothing fixes others up, so they would be
#   wrong wherever the image runs;
# - on the ARMv4 baseline no bx or blx anywhere in the program's code: our
#   objects, the combined boot.o with the libfdt members it took, and the
#   console objects kovra-mkimage links with it (StrongARM lacks both).
# OBJECTS and CONSOLES are lists joined by "|".
string(REPLACE "|" ";" OBJECTS "${OBJECTS}")
string(REPLACE "|" ";" CONSOLES "${CONSOLES}")
list(LENGTH OBJECTS object_count)
if(object_count EQUAL 0)
  message(FATAL_ERROR "no objects to check")
endif()

function(reject_interworking file)
  execute_process(COMMAND arm-none-eabi-objdump -d ${file} OUTPUT_VARIABLE code
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "arm-none-eabi-objdump failed on ${file}")
  endif()
  string(REGEX MATCH "[^\n]*\t(bx|blx)[a-z]*\t[^\n]*" found "${code}")
  if(found)
    message(FATAL_ERROR "${file} uses bx/blx, which ARMv4 lacks:\n${found}")
  endif()
endfunction()

foreach(obj ${OBJECTS})
  if(NOT EXISTS ${obj})
    message(FATAL_ERROR "missing object ${obj}")
  endif()
  execute_process(COMMAND arm-none-eabi-readelf -rW ${obj} OUTPUT_VARIABLE relocs)
  if(relocs MATCHES "R_ARM_GOT")
    message(FATAL_ERROR "${obj} reaches data through the GOT")
  endif()
  if(ARCH STREQUAL "armv4")
    reject_interworking(${obj})
  endif()
endforeach()
if(ARCH STREQUAL "armv4")
  foreach(file ${BOOT_O} ${CONSOLES})
    reject_interworking(${file})
  endforeach()
endif()
execute_process(COMMAND arm-none-eabi-readelf -rW ${BOOT_O} OUTPUT_VARIABLE relocs)
string(REPLACE "\n" ";" lines "${relocs}")
set(section "")
foreach(line ${lines})
  if(line MATCHES "^Relocation section '([^']*)'")
    set(section ${CMAKE_MATCH_1})
  elseif(line MATCHES "R_ARM_ABS32" AND NOT section MATCHES
         "^\\.rel\\.(header|start\\.[0-9]+|extension_table|data\\.address_table|text\\.library_got)$")
    message(FATAL_ERROR "absolute address in ${section} of the boot program: ${line}")
  endif()
endforeach()
execute_process(COMMAND arm-none-eabi-readelf -SW ${BOOT_O} OUTPUT_VARIABLE sections)
if(sections MATCHES "\\.(init_array|ctors|preinit_array)")
  message(FATAL_ERROR "${BOOT_O} has global constructors")
endif()
