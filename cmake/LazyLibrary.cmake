# Shared libraries that only some routes need, loaded when the first of their functions is called instead of
# when the program starts. Each of them (with everything it needs in turn: libvips alone brings in some forty
# libraries) would otherwise be mapped and relocated before the engine can answer its first request.
#
# kelvo_lazy_library(<target> PACKAGE <imported pkg-config target> LIBRARIES <file name>... [DROP <file>...])
#
# defines the interface target <target>: the package's include folders and compile options, its other
# libraries as they are, and in place of each named library (a file name such as libvips.so.42) a stub for
# every function it exports; the DROP libraries (ones the engine does not call) are left out. A stub jumps
# through a table that starts out pointing at a loader; the first call of any stub of a library opens it
# (dlopen) and fills the table (dlsym), then the call goes on with its arguments untouched. A library that cannot be opened ends the program with a message, as a missing library
# would have at start. Variables a library exports cannot be stubbed: using one fails at link time.

function(_kelvo_lazy_stubs name file out_var)
  set(path "")
  foreach(dir ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
              /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
    if(EXISTS "${dir}/${file}")
      set(path "${dir}/${file}")
      break()
    endif()
  endforeach()
  if(NOT path)
    message(FATAL_ERROR "lazy library ${file} not found")
  endif()
  execute_process(COMMAND ${CMAKE_NM} -D --defined-only "${path}" OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not list the functions of ${path}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [TWi] [A-Za-z_][A-Za-z0-9_]*" entries "${listing}")
  set(names "")
  foreach(entry ${entries})
    string(REGEX REPLACE "^[0-9a-f]+ . " "" symbol "${entry}")
    list(APPEND names "${symbol}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(LENGTH names count)

  set(stubs "")
  set(starts "")
  set(name_list "")
  set(index 0)
  foreach(symbol ${names})
    math(EXPR offset "${index} * 8")
    string(APPEND stubs "  .globl ${symbol}\n  .type ${symbol}, @function\n${symbol}:\n"
                        "  jmp *${name}_table+${offset}(%rip)\n"
                        ".L${name}_${index}:\n  movq $${index}, %r11\n  jmp ${name}_first_call\n")
    string(APPEND starts "  .quad .L${name}_${index}\n")
    string(APPEND name_list "  \"${symbol}\",\n")
    math(EXPR index "${index} + 1")
  endforeach()

  # The first call keeps every argument register (integer, vector, and %al for variadic calls), asks the
  # loader for the function's address and jumps there as if it had been called directly.
  file(WRITE "${CMAKE_BINARY_DIR}/lazy/${name}.S"
"  .text
${stubs}
  .type ${name}_first_call, @function
${name}_first_call:
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  push %r8
  push %r9
  push %rax
  push %r11
  sub $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  mov %r11, %rdi
  call ${name}_load
  mov %rax, 136(%rsp)
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  add $136, %rsp
  pop %r11
  pop %rax
  pop %r9
  pop %r8
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  jmp *%r11

  .data
  .balign 8
  .globl ${name}_table
  .hidden ${name}_table
${name}_table:
${starts}
  .section .note.GNU-stack,\"\",@progbits
")
  file(WRITE "${CMAKE_BINARY_DIR}/lazy/${name}_load.c"
"#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

extern void* ${name}_table[];
static const char* const names[] = {
${name_list}};
static unsigned char found[${count}];
static pthread_once_t once = PTHREAD_ONCE_INIT;

static void open_library(void) {
    void* handle = dlopen(\"${file}\", RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        fprintf(stderr, \"error while loading shared libraries: %s\\n\", dlerror());
        abort();
    }
    for (size_t i = 0; i < ${count}; ++i) {
        void* address = dlsym(handle, names[i]);
        if (!address) continue;
        found[i] = 1;
        __atomic_store_n(&${name}_table[i], address, __ATOMIC_RELEASE);
    }
}

__attribute__((visibility(\"hidden\"))) void* ${name}_load(size_t index) {
    pthread_once(&once, open_library);
    if (!found[index]) {
        fprintf(stderr, \"symbol lookup error: ${file}: undefined symbol: %s\\n\", names[index]);
        abort();
    }
    return __atomic_load_n(&${name}_table[index], __ATOMIC_ACQUIRE);
}
")
  set(${out_var} "${CMAKE_BINARY_DIR}/lazy/${name}.S;${CMAKE_BINARY_DIR}/lazy/${name}_load.c" PARENT_SCOPE)
endfunction()

function(kelvo_lazy_library target)
  cmake_parse_arguments(LAZY "" "PACKAGE" "LIBRARIES;DROP" ${ARGN})
  # The stubs are x86-64 code; elsewhere the libraries are linked as usual and load at start.
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${LAZY_PACKAGE})
    return()
  endif()
  get_target_property(includes ${LAZY_PACKAGE} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(options ${LAZY_PACKAGE} INTERFACE_COMPILE_OPTIONS)
  get_target_property(libraries ${LAZY_PACKAGE} INTERFACE_LINK_LIBRARIES)
  set(sources "")
  set(lazy_paths "")
  foreach(file ${LAZY_LIBRARIES})
    string(REGEX REPLACE "^lib([^.]+).*" "\\1" stem "${file}")
    string(MAKE_C_IDENTIFIER "kelvo_lazy_${stem}" name)
    _kelvo_lazy_stubs(${name} ${file} stub_sources)
    list(APPEND sources ${stub_sources})
    string(REGEX REPLACE "\\.so.*" ".so" linked "${file}")
    list(APPEND lazy_paths "${linked}")
  endforeach()
  list(APPEND lazy_paths ${LAZY_DROP})
  set(kept "")
  foreach(lib ${libraries})
    get_filename_component(base "${lib}" NAME)
    if(NOT base IN_LIST lazy_paths)
      list(APPEND kept "${lib}")
    endif()
  endforeach()
  add_library(${target}_stubs STATIC ${sources})
  set_target_properties(${target}_stubs PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target}_stubs PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_library(${target} INTERFACE)
  if(includes)
    target_include_directories(${target} SYSTEM INTERFACE ${includes})
  endif()
  if(options)
    target_compile_options(${target} INTERFACE ${options})
  endif()
  target_link_libraries(${target} INTERFACE ${target}_stubs ${kept})
endfunction()
