library ieee;
use ieee.std_logic_1164.all;
use ieee.numeric_std.all;

entity design is
end entity;

architecture sim of design is
  type state_t is (idle, load, run, done);
  type pair_t is record
    valid : std_logic;
    data  : std_logic_vector(3 downto 0);
  end record;
  type pairs_t is array (0 to 1) of pair_t;
  type ints_t is array (0 to 2) of integer;
  signal clk     : std_logic := '0';
  signal rst     : std_logic;                          -- U before reset
  signal bus_dn  : std_logic_vector(7 downto 0);
  signal bus_up  : std_logic_vector(0 to 3) := "HL01";
  signal bits    : bit_vector(3 downto 0) := "1010";
  signal flag    : boolean := false;
  signal state   : state_t := idle;
  signal count   : integer := 0;
  signal ratio   : real := 0.5;
  signal delay   : time := 1 ns;
  signal pair    : pair_t;
  signal pairs   : pairs_t;
  signal ints    : ints_t := (others => 0);
  signal weak    : std_logic := 'Z';
  signal letters : std_logic_vector(7 downto 0);      -- every std_logic letter in turn
begin
  clk <= not clk after 5 ns;
  process
  begin
    wait for 12 ns;
    rst <= '1';
    letters <= "ZZZZ-WLH";
    weak <= 'H';
    wait for 10 ns;
    rst <= '0';
    letters <= "01XUWLH-";
    weak <= 'W';
    wait;
  end process;
  process (clk)
  begin
    if rising_edge(clk) then
      if rst = '1' then
        bus_dn <= x"00";
      elsif rst = '0' then
        count <= count + 1;
        bus_dn <= std_logic_vector(unsigned(bus_dn) + 3);
        flag <= not flag;
        ratio <= ratio * 1.5;
        delay <= delay + 2 ns;
        bits <= bits(2 downto 0) & bits(3);
        pair.valid <= not pair.valid;
        pair.data <= bus_dn(3 downto 0);
        pairs(1).data <= bus_dn(7 downto 4);
        pairs(0).valid <= '1';
        ints(1) <= count * 2;
        ints(2) <= -count;
        case state is
          when idle => state <= load;
          when load => state <= run;
          when run => state <= done;
          when done => state <= idle;
        end case;
      end if;
    end if;
  end process;
end architecture;
