# The environment of the runs on Mesa's zink: OpenGL on Vulkan, over
# lavapipe, Vulkan's CPU driver (Debian's mesa-vulkan-drivers). The ICD file
# pins lavapipe among the Vulkan drivers installed; without it (the package
# missing at configure time) the Vulkan loader chooses. The runs skip
# themselves where zink does not start (GPGPU_TEST_RENDERER; CTest's
# SKIP_RETURN_CODE 77), so no machine passes them without running them.
set(GPGPU_ZINK_ENV LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=zink GPGPU_TEST_RENDERER=zink)
set(lavapipe_icd /usr/share/vulkan/icd.d/lvp_icd.${CMAKE_SYSTEM_PROCESSOR}.json)
if(EXISTS ${lavapipe_icd})
  list(APPEND GPGPU_ZINK_ENV VK_ICD_FILENAMES=${lavapipe_icd})
endif()
