import preact from '@preact/preset-vite';

// The test runner brings its own Vite; the Preact plugin's types follow the
// app's Vite, so this config stays a plain object rather than going through
// the runner's `defineConfig`.
export default {
  plugins: [preact()],
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    restoreMocks: true,
  },
};
