# Sourced by the benchmark scripts: builds the bench preset (installing what it needs) and
# prints the machine, without which figures mean little.
tests/install_deps.sh
cmake --preset bench > /dev/null
cmake --build --preset bench
echo "== machine"
echo "cpu: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)" \
  "(family $(sed -n 's/^cpu family[[:space:]]*: //p' /proc/cpuinfo | head -n 1))"
echo "cores: $(nproc)"
echo "kernel: $(uname -srm)"
