// A share of a whole as a whole percentage, halves up. Multiplying first keeps whole
// byte counts exact: done / total * 100 lands just below an exact half (23 of 40 gives
// 57.49999…) and rounds down.
export function percentOf(done: number, total: number): number {
  return Math.round((done * 100) / total);
}
