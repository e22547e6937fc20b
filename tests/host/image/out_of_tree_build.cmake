# A build folder of any name, outside the source tree's build/: its configure
# must stop, naming the setup command for that folder, until the armel libfdt
# is in place; once the libfdt is where setup puts it (<folder>/armel-libfdt),
# the boot program must build there.
#   cmake -DSOURCE=<source> -DOUTER=<this build folder> -DWORK=<scratch folder> -P out_of_tree_build.cmake
# Only the armv7 baseline is built: the headers and archive are found the same
# way for every baseline.
cmake_minimum_required(VERSION 3.20)

set(dir ${WORK}/out-of-tree)
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})

function(configure result_var output_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${dir} -DKOVRA_IMAGE_ARCHES=armv7
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
endfunction()

# Without the libfdt: the configure stops and says what to run.
configure(result out)
if(result EQUAL 0)
  message(FATAL_ERROR "configure of ${dir} went on without the armel libfdt:\n${out}")
endif()
string(REPLACE "\n" " " flat "${out}")
string(REGEX REPLACE " +" " " flat "${flat}")
if(NOT flat MATCHES "KOVRA_BUILD=${dir} [^ ]*scripts/setup.sh")
  message(FATAL_ERROR "configure did not name the setup command for ${dir}:\n${out}")
endif()

# With the libfdt where setup unpacks it for this folder (the one of the
# build running this test, copied): configure and build the boot program.
load_cache(${OUTER} READ_WITH_PREFIX outer_ KOVRA_LIBFDT_ARCHIVE)
get_filename_component(libfdt_dir ${outer_KOVRA_LIBFDT_ARCHIVE} DIRECTORY)
file(COPY ${libfdt_dir}/ DESTINATION ${dir}/armel-libfdt)
configure(result out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configure of ${dir} failed after setup:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} --target kovra_image_armv7 -j 4
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0 OR NOT EXISTS ${dir}/image/armv7/boot.o)
  message(FATAL_ERROR "the boot program did not build in ${dir}:\n${out}")
endif()
file(REMOVE_RECURSE ${dir})
message("out-of-tree build: configure refused without the libfdt, boot program built with it")
