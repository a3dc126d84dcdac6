#include "app/daemon_main.hpp"

int main(int argc, char** argv) { return vq::app::daemon_main(argc, argv); }
