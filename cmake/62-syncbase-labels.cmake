# The notifier's tests talk to a real notification server through GLib, whose
# process-wide caches read as leaks under LeakSanitizer: keep them out of that run.
# The discovered test names are only known to CTest, so the label is set from a file
# CTest reads after the discovery file; only the notifier's suite of the platform
# binary is labelled, its other tests still run under the sanitizers.
if(LODERA_BUILD_TESTS AND TARGET integration_platform_tests)
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/notifier_labels.cmake)
  file(WRITE ${label_file}
    "foreach(t IN LISTS integration_platform_tests_TESTS)\n"
    "  if(t MATCHES \"^integration[.]platform[.]LibnotifyNotifier[.]\")\n"
    "    set_tests_properties(\${t} PROPERTIES LABELS \"integration;no_sanitizer\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endif()
