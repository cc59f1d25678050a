// The ar933x UART's baud arithmetic, shared with its self-test: the rate a
// (scale, step) pair gives from a clock, and the pair nearest a rate.
#pragma once

unsigned long ar933x_uart_get_baud(unsigned clk, unsigned scale, unsigned step);
void ar933x_uart_get_scale_step(unsigned clk, unsigned baud, unsigned *scale, unsigned *step);
