export const brand = {
  productName: "Corvane Ostrel",
} as const;
