# The frame-generation fit and placement tests check their answers against Eigen's solvers (Debian
# libeigen3-dev, header-only), an implementation independent of the renderer's own.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
target_link_libraries(fg_fit_test PRIVATE Eigen3::Eigen)
target_link_libraries(fg_place_test PRIVATE Eigen3::Eigen)
