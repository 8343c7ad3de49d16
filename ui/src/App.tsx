import { brand } from "./lib/brand";

export default function App() {
  return (
    <main className="flex min-h-screen items-center justify-center">
      <h1 className="text-2xl font-semibold text-purple-600">{brand.productName}</h1>
    </main>
  );
}
