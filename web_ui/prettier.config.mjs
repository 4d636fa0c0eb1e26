// The page's layout as it stands: double quotes, semicolons, a trailing comma wherever a list
// breaks, lines up to 140 columns (of the widths tried, the one at which the fewest lines moved).
export default {
  printWidth: 140,
  trailingComma: "all",
};
