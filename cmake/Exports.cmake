# vk_export(<target> <list>)
#
# Makes a shared library export exactly the names in a file: separated by white space, with # for comments.
# A name that nothing defines fails the link. On Linux each must also be declared with default visibility,
# as everything in the public header is.
function(vk_export target list)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
    file(READ ${list} text)
    string(REGEX REPLACE "#[^\n]*" "" text "${text}")
    string(REGEX MATCHALL "[A-Za-z0-9_]+" names "${text}")

    if(WIN32)
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
        list(JOIN names "\n    " lines)
        file(CONFIGURE OUTPUT ${script} CONTENT "EXPORTS\n    ${lines}\n")
        target_sources(${target} PRIVATE ${script})
    else()
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
        list(JOIN names ";\n    " lines)
        file(CONFIGURE OUTPUT ${script} CONTENT "{\nglobal:\n    ${lines};\nlocal:\n    *;\n};\n")
        target_link_options(${target} PRIVATE LINKER:--version-script=${script},--no-undefined-version)
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
    endif()
endfunction()
