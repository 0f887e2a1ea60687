"""A large GHW trace from GHDL: N 32-bit counters and their mixes changing
on every clock edge, an enumeration and an integer, simulated for a given
time. About 116 MB at the defaults.

    python bench/gen_ghw.py bench/data/big.ghw [--signals 200] [--time 200us]
    python bench/load_bench.py bench/data/big.ghw --tools wavequery,pywellen
"""

import argparse
import pathlib
import shutil
import subprocess
import tempfile

DESIGN = """
library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity big is
  generic (N : natural := 200);
end entity;

architecture sim of big is
  type words_t is array (0 to N - 1) of unsigned(31 downto 0);
  type state_t is (idle, busy, wait_ack, done);
  signal clk : std_logic := '0';
  signal words : words_t := (others => (others => '0'));
  signal mixes : words_t := (others => (others => '0'));
  signal state : state_t := idle;
  signal level : integer := 0;
begin
  clk <= not clk after 5 ns;
  process (clk)
  begin
    if rising_edge(clk) then
      for i in 0 to N - 1 loop
        words(i) <= words(i) + to_unsigned(i + 1, 32);
        mixes(i) <= mixes(i) xor (words(i) rol 3);
      end loop;
      level <= level + 7;
      state <= state_t'succ(state) when state /= done else idle;
    end if;
  end process;
end architecture;
"""


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("--signals", type=int, default=200)
    p.add_argument("--time", default="200us")
    a = p.parse_args()
    if shutil.which("ghdl") is None:
        raise SystemExit("GHDL is not installed (apt-get install ghdl)")
    out = pathlib.Path(a.out).resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        (pathlib.Path(work) / "big.vhd").write_text(DESIGN)
        for step in (["-a", "--std=08", "big.vhd"], ["-e", "--std=08", "big"],
                     ["-r", "--std=08", "big", f"-gN={a.signals}", f"--stop-time={a.time}", f"--wave={out}"]):
            subprocess.run(["ghdl", *step], cwd=work, check=True)
    print(out, out.stat().st_size // 10**6, "MB")


if __name__ == "__main__":
    main()
