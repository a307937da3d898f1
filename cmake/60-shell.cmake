# The Qt shell (window, web view, page scheme, bridge, tray) and the `lodera` executable.
if(LODERA_BUILD_SHELL)
  find_package(Qt6 REQUIRED COMPONENTS Widgets WebEngineWidgets WebChannel Test)

  file(GLOB LODERA_SHELL_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/app/src/shell/*.cpp ${CMAKE_SOURCE_DIR}/app/src/shell/*.hpp)
  add_library(lodera_shell STATIC ${LODERA_SHELL_SOURCES} ${CMAKE_SOURCE_DIR}/app/src/lib.cpp)
  set_target_properties(lodera_shell PROPERTIES AUTOMOC ON)
  # AppHandle has an `emit` of its own; Qt's keyword macros would rewrite it.
  target_compile_definitions(lodera_shell PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(lodera_shell PUBLIC lodera_core lodera_platform
    Qt6::Widgets Qt6::WebEngineWidgets Qt6::WebChannel)

  add_executable(lodera ${CMAKE_SOURCE_DIR}/app/src/main.cpp)
  target_link_libraries(lodera PRIVATE lodera_shell)

  # Shell tests need a display: they run under Xvfb, one process each, with their own
  # main that creates the Qt application once.
  if(LODERA_BUILD_TESTS)
    file(GLOB_RECURSE LODERA_SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/integration/shell/*.cpp)
    if(LODERA_SHELL_TEST_SOURCES)
      add_executable(integration_shell_tests ${LODERA_SHELL_TEST_SOURCES})
      set_target_properties(integration_shell_tests PROPERTIES AUTOMOC ON)
      target_link_libraries(integration_shell_tests PRIVATE lodera_shell lodera_test_support GTest::gtest Qt6::Test)
      set_target_properties(integration_shell_tests PROPERTIES
        CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/desktop-session;--xvfb;--")
      gtest_discover_tests(integration_shell_tests TEST_PREFIX "integration.shell." DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS no_sanitizer TIMEOUT 300)
    endif()
  endif()
endif()
