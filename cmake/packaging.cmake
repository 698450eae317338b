# cpack -G DEB in the build tree writes kernel-trainers_VERSION_ARCH.deb:
# what a plain cmake --install puts under the prefix, under /usr.  Its
# dependencies: the shared libraries of pairfit and pairfit-mpi, found by
# dpkg-shlibdeps (the C and C++ runtimes, Open MPI's library); mpirun
# (openmpi-bin) to run pairfit-mpi; and Octave, recommended, for the MEX
# files, which need nothing but the C library and their host.
set(CPACK_PACKAGE_NAME kernel-trainers)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kernel-trainers developers")
set(CPACK_PACKAGE_CONTACT "The kernel-trainers developers <kernel-trainers@localhost>" CACHE STRING
    "The .deb's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Least-squares kernel machines with a Gaussian kernel: MEX files for Octave, pairfit, pairfit-mpi")
set(CPACK_PACKAGE_DESCRIPTION
    "Trainers for a least-squares kernel machine with a Gaussian kernel and a bias\n\
term, with the same bits on every machine and at every thread count: the MEX\n\
files pairfit_maxviol, pairfit_maxgain, krylov_fit, cholesky_fit, pcg_fit and\n\
kernel_predict for GNU Octave (addpath the folder under /usr/lib), the\n\
command-line trainer pairfit and its MPI form pairfit-mpi.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/COPYING)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kernel-trainers_0.2.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KT_HAVE_MPI)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS openmpi-bin)
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS octave)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnuplot-nox)  # pairfit grid --plot

set(CPACK_GENERATOR DEB)
include(CPack)
